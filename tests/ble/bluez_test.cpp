// The Bluetooth LE commands against a mock BlueZ on a private bus (started by
// with_bus.sh): adapters, devices and GATT objects are added to the mock
// here, and what the commands did is read back from it.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "ble/ble_manager.hpp"
#include "ble/bluez_backend.hpp"
#include "ble/commands.hpp"
#include "eventually.hpp"
#include "router_harness.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Interface names and full 128-bit UUIDs; the tests also pass shorter or differently cased forms
// such as "FFE2", "ffe1" or a braced uppercase UUID, and expect replies to use these lowercase
// full forms.
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kChar = "org.bluez.GattCharacteristic1";
constexpr const char* kTncService = "0000ffe0-0000-1000-8000-00805f9b34fb";
constexpr const char* kTncRx = "0000ffe1-0000-1000-8000-00805f9b34fb";
constexpr const char* kTncTx = "0000ffe2-0000-1000-8000-00805f9b34fb";
constexpr const char* kGapName = "00002a00-0000-1000-8000-00805f9b34fb";

using test::Answer;

// Calls on the mock, through the test's own connection to the bus.
class MockBluez {
  public:
    // A failure to reach the bus is recorded as a test failure rather than thrown, and bus_ stays
    // null.
    MockBluez() {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!bus_) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
    ~MockBluez() {
        if (bus_) g_object_unref(bus_);
    }

    // `args` in GVariant text form, e.g. "('hci0', 'x')"; answers the reply or nothing.
    GVariant* call(const std::string& path, const char* iface, const char* method,
                   const std::string& args = "()") {
        GError* error = nullptr;
        // args must parse as a tuple matching the method's signature; the call waits at most 5000
        // ms for the mock.
        GVariant* params = g_variant_new_parsed(args.c_str());
        GVariant* reply =
            g_dbus_connection_call_sync(bus_, "org.bluez", path.c_str(), iface, method, params,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << method << " on " << path << ": " << error->message;
            g_error_free(error);
        }
        // A non-null reply belongs to the caller, who must unref it, as run and writes do.
        return reply;
    }

    void run(const std::string& path, const char* iface, const char* method,
             const std::string& args = "()") {
        if (GVariant* r = call(path, iface, method, args)) g_variant_unref(r);
    }

    // E.g. "A0:00:00:00:00:01" gives "/org/bluez/hci0/dev_A0_00_00_00_00_01"; the address keeps
    // its case.
    static std::string device_path(const std::string& address) {
        std::string p = "/org/bluez/hci0/dev_" + address;
        for (char& c : p)
            if (c == ':') c = '_';
        return p;
    }

    // Adds the hci0 adapter that kAdapter and device_path assume.
    void add_adapter() { run("/", "org.bluez.Mock", "AddAdapter", "('hci0', 'corvane')"); }

    // A device whose Connect brings the link up with its services resolved;
    // BlueZ's clients see it once announce() is called.
    std::string create_device(const std::string& address, const std::string& name, bool random) {
        const std::string path = device_path(address);
        // The property text is kept per path so announce can resend it; the RSSI -79 and uppercase
        // service UUID set here come back in scan reports as -79 and a lowercase UUID.
        props_[path] = "{'Address': <'" + address + "'>, 'AddressType': <'" +
                       (random ? "random" : "public") + "'>, 'Name': <'" + name +
                       "'>, 'Alias': <'alias of " + name +
                       "'>, 'Adapter': <objectpath '/org/bluez/hci0'>, 'RSSI': <int16 -79>, "
                       "'UUIDs': <['0000FFE0-0000-1000-8000-00805F9B34FB']>, 'Connected': <false>, "
                       "'ServicesResolved': <false>}";
        // Connect and Disconnect run code inside the mock that sets Connected and ServicesResolved
        // together in one update.
        run("/", kMock, "AddObject",
            "('" + path + "', 'org.bluez.Device1', " + props_[path] +
                ", [('Connect', '', '', \"self.UpdateProperties('org.bluez.Device1', "
                "{'Connected': dbus.Boolean(True), 'ServicesResolved': dbus.Boolean(True)})\"), "
                "('Disconnect', '', '', \"self.UpdateProperties('org.bluez.Device1', "
                "{'Connected': dbus.Boolean(False), 'ServicesResolved': "
                "dbus.Boolean(False)})\")])");
        return path;
    }

    // Only meaningful after create_device for the same path, since it resends the stored
    // properties; an unknown path would send an empty string.
    void announce(const std::string& path) { announce(path, "org.bluez.Device1", props_[path]); }

    // BlueZ tells its clients of every object it adds, as the mock does not by itself.
    void announce(const std::string& path, const char* iface, const std::string& props) {
        // The signal comes from the root object with signature oa{sa{sv}}: the object path, then a
        // map from interface name to its properties.
        run("/", kMock, "EmitSignal",
            "('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', [<objectpath "
            "'" +
                path + "'>, <{'" + iface + "': " + props + "}>])");
    }

    // One service with characteristics (uuid, flags); answers their paths.
    std::vector<std::string> add_service(
        const std::string& device, const std::string& id, const std::string& uuid,
        const std::vector<std::pair<std::string, std::string>>& chars) {
        // E.g. id "service0010" gives "<device>/service0010", and its characteristics become
        // char0, char1 and so on in the order of chars.
        const std::string service = device + "/" + id;
        const std::string service_props = "{'UUID': <'" + uuid + "'>, 'Device': <objectpath '" +
                                          device + "'>, 'Primary': <true>}";
        // The explicit @a(ssss) type is needed because an empty array in text form has no element
        // type.
        run("/", kMock, "AddObject",
            "('" + service + "', 'org.bluez.GattService1', " + service_props + ", @a(ssss) [])");
        announce(service, "org.bluez.GattService1", service_props);
        std::vector<std::string> paths;
        int n = 0;
        for (const auto& [cuuid, flags] : chars) {
            const std::string path = service + "/char" + std::to_string(n++);
            // Every characteristic starts with an empty Value and an MTU of 185, the number
            // ble_link later reports.
            const std::string char_props = "{'UUID': <'" + cuuid + "'>, 'Service': <objectpath '" +
                                           service + "'>, 'Flags': <" + flags +
                                           ">, 'Value': <@ay []>, 'MTU': <@q 185>}";
            // WriteValue, StartNotify and StopNotify carry no code, so they succeed and are only
            // recorded for GetMethodCalls.
            run("/", kMock, "AddObject",
                "('" + path + "', 'org.bluez.GattCharacteristic1', " + char_props +
                    ", [('WriteValue', 'aya{sv}', '', ''), "
                    "('StartNotify', '', '', ''), ('StopNotify', '', '', '')])");
            announce(path, "org.bluez.GattCharacteristic1", char_props);
            paths.push_back(path);
        }
        return paths;
    }

    // v is a variant in text form, e.g. "<int16 -61>"; the tests count on the backend seeing such
    // a change as it would a real one.
    void set(const std::string& path, const char* iface, const char* prop, const std::string& v) {
        run(path, "org.freedesktop.DBus.Properties", "Set",
            std::string("('") + iface + "', '" + prop + "', " + v + ")");
    }

    // Changes the properties directly instead of calling Disconnect, so the link goes down without
    // any request from the commands.
    void drop_link(const std::string& device) {
        run(device, kMock, "UpdateProperties",
            "('org.bluez.Device1', {'Connected': <false>, 'ServicesResolved': <false>})");
    }

    // The (bytes, write type) of every WriteValue the mock received.
    std::vector<std::pair<std::vector<uint8_t>, std::string>> writes(const std::string& path) {
        std::vector<std::pair<std::vector<uint8_t>, std::string>> out;
        GVariant* reply = call(path, kMock, "GetMethodCalls", "('WriteValue',)");
        if (!reply) return out;
        // Each recorded call is a pair whose second item is the argument tuple, first the byte
        // array and then the options dictionary; both, and each byte, may arrive boxed in
        // variants.
        GVariant* calls = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
            GVariant* entry = g_variant_get_child_value(calls, i);
            GVariant* args = g_variant_get_child_value(entry, 1);
            GVariant* value = unbox(g_variant_get_child_value(args, 0));
            GVariant* options = unbox(g_variant_get_child_value(args, 1));
            std::vector<uint8_t> bytes;
            for (gsize k = 0; k < g_variant_n_children(value); ++k) {
                GVariant* b = unbox(g_variant_get_child_value(value, k));
                bytes.push_back(g_variant_get_byte(b));
                g_variant_unref(b);
            }
            // A write without a "type" option yields an empty type string.
            const char* type = "";
            GVariant* t = g_variant_lookup_value(options, "type", nullptr);
            if (t) t = unbox(t);
            if (t) type = g_variant_get_string(t, nullptr);
            // type points into t's data, so the pair is built before t is released.
            out.emplace_back(std::move(bytes), type);
            if (t) g_variant_unref(t);
            g_variant_unref(value);
            g_variant_unref(options);
            g_variant_unref(args);
            g_variant_unref(entry);
        }
        g_variant_unref(calls);
        g_variant_unref(reply);
        return out;
    }

    // The value inside a variant, giving up the reference to the variant.
    static GVariant* unbox(GVariant* v) {
        // A value that is not a variant is returned as is, with the caller's reference passing
        // through unchanged.
        if (!g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) return v;
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        return inner;
    }

    static constexpr const char* kAdapter = "/org/bluez/hci0";

    // Waits until the adapter was asked to scan more than `before` times.
    bool wait_discovery(size_t before) {
        // Callers read the count just before starting a connect, so success shows that the connect
        // began a new search.
        return test::eventually([&] { return calls_of(kAdapter, "StartDiscovery") > before; });
    }

    // A failed call gives 0 along with a recorded test failure.
    size_t calls_of(const std::string& path, const char* method) {
        GVariant* reply = call(path, kMock, "GetMethodCalls", std::string("('") + method + "',)");
        if (!reply) return 0;
        GVariant* calls = g_variant_get_child_value(reply, 0);
        size_t n = g_variant_n_children(calls);
        g_variant_unref(calls);
        g_variant_unref(reply);
        return n;
    }

  private:
    GDBusConnection* bus_ = nullptr;
    // Property text of each device made by create_device, keyed by object path, for announce.
    std::map<std::string, std::string> props_;
};

// Short searches and ticks; the mock's answers get all the time a loaded
// machine may need, except where a test makes one late on purpose.
BleTimings quick() {
    BleTimings t;
    t.search = 4000ms;
    t.rescan = 1000ms;
    t.settle = 300ms;
    t.tick = 100ms;
    t.connect = 20000ms;
    // FailuresCarryTheLibrarysText makes one WriteValue take 5.5 s, longer than these 5000 ms, to
    // provoke a timeout.
    t.call = 5000ms;
    return t;
}

// A router with the Bluetooth LE rows over BlueZ on the test bus.
struct BleHost : test::RouterHarness {
    // Each host gets its own BleManager over a fresh BlueZ backend, and the ble_* commands on its
    // own router.
    BleHost() {
        state.manage(std::make_shared<BleManager>(make_bluez_backend(), quick()));
        register_ble_commands(router);
    }

    ::testing::AssertionResult connected(json args) {
        auto a = call("ble_connect", std::move(args));
        if (a.ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << a.text;
    }

    // Payloads of the events recorded under this name, e.g. each ble-device report.
    std::vector<json> payloads(const char* event) const {
        std::vector<json> out;
        for (const auto& e : events.named(event))
            out.push_back(e.payload);
        return out;
    }
};

// Expects no adapter on the mock; in this document only the Bluez fixture adds one, in
// SetUpTestSuite.
TEST(NoAdapter, AnswersUnavailableAndRefusesToScan) {
    BleHost host;
    auto state = host.call("ble_state");
    ASSERT_TRUE(state.ok) << state.value;
    EXPECT_EQ(state.text, R"({"available":false,"poweredOn":false})");
    auto scan = host.call("ble_scan_start");
    EXPECT_FALSE(scan.ok);
    EXPECT_EQ(scan.value, "this computer has no Bluetooth adapter");
    auto stop = host.call("ble_scan_stop");
    // Stopping a scan succeeds with a null value even without an adapter, unlike starting one.
    EXPECT_TRUE(stop.ok);
    EXPECT_TRUE(stop.value.is_null());
    auto connect = host.call("ble_connect", {{"id", "00:1A:7D:DA:71:13"}});
    EXPECT_EQ(connect.value, "this computer has no Bluetooth adapter");
}

// No bluetoothd on the bus at all is a machine without Bluetooth.
TEST(NoBluez, AnswersUnavailable) {
    BleHost host;
    auto state = host.call("ble_state");
    ASSERT_TRUE(state.ok) << state.value;
    EXPECT_EQ(state.text, R"({"available":false,"poweredOn":false})");
    EXPECT_EQ(host.call("ble_scan_start").value, "this computer has no Bluetooth adapter");
}

class Bluez : public ::testing::Test {
  protected:
    // The adapter is added once per suite by a short-lived MockBluez and stays on the mock;
    // devices added by earlier tests stay too, and each test below uses its own address.
    static void SetUpTestSuite() { MockBluez().add_adapter(); }
    // mock is built before host and destroyed after it, as members are destroyed in reverse order.
    MockBluez mock;
    BleHost host;

    // A TNC with a service of two characteristics and a GAP name.
    std::vector<std::string> add_tnc(const std::string& address, const std::string& name,
                                     bool random = false) {
        // Returns {device, write characteristic, notify characteristic}: char0 of the TNC service
        // is kTncTx and char1 is kTncRx.
        auto device = mock.create_device(address, name, random);
        auto tnc = mock.add_service(
            device, "service0010", kTncService,
            {{kTncTx, "['write-without-response', 'write']"}, {kTncRx, "['read', 'notify']"}});
        mock.add_service(device, "service0001", "00001800-0000-1000-8000-00805f9b34fb",
                         {{kGapName, "['read']"}});
        mock.announce(device);
        return {device, tnc[0], tnc[1]};
    }
};

TEST_F(Bluez, StateAndAnAdvertisingDeviceIsReported) {
    auto state = host.call("ble_state");
    EXPECT_EQ(state.text, R"({"available":true,"poweredOn":true})");
    ASSERT_TRUE(host.call("ble_scan_start").ok);
    // The device is announced only after ble_scan_start; the report uses Name rather than Alias
    // and lists the UUID in lowercase.
    mock.announce(mock.create_device("A0:00:00:00:00:01", "Kenwood TH-D75", false));
    ASSERT_TRUE(host.events.wait_for("ble-device", 1, 30s));
    auto reports = host.events.named("ble-device");
    EXPECT_EQ(
        reports[0].text,
        R"({"id":"A0:00:00:00:00:01","name":"Kenwood TH-D75","rssi":-79,"services":["0000ffe0-0000-1000-8000-00805f9b34fb"]})");
    ASSERT_TRUE(host.call("ble_scan_stop").ok);
}

TEST_F(Bluez, AChattyDeviceIsReportedAtMostOnceASecondWithItsLatestValue) {
    ASSERT_TRUE(host.call("ble_scan_start").ok);
    const std::string path = mock.create_device("A0:00:00:00:00:08", "Chatty", false);
    mock.announce(path);
    ASSERT_TRUE(host.events.wait_for("ble-device", 1, 30s));
    const auto begun = std::chrono::steady_clock::now();
    // Nine RSSI changes 100 ms apart, from -61 down to -69, take about 0.9 s.
    for (int i = 1; i <= 9; ++i) {
        std::this_thread::sleep_for(100ms);
        mock.set(path, kDevice, "RSSI", "<int16 " + std::to_string(-60 - i) + ">");
    }
    const auto took = std::chrono::steady_clock::now() - begun;
    // The latest value comes with the next report, at most a second later.
    test::eventually([&] { return host.payloads("ble-device").back()["rssi"] == -69; });
    auto reports = host.payloads("ble-device");
    ASSERT_GE(reports.size(), 2u);
    // One report at once, then one per second that passed at most.
    EXPECT_LE(reports.size(), 2 + static_cast<size_t>(took / 1s));
    EXPECT_EQ(reports.front()["rssi"], -79);
    EXPECT_EQ(reports.back()["rssi"], -69);

    // The same value again is no news; a restarted scan reports the device afresh.
    mock.set(path, kDevice, "RSSI", "<int16 -69>");
    // 300 ms is three of quick()'s 100 ms ticks, long enough for a report to appear had the
    // repeated value counted.
    std::this_thread::sleep_for(300ms);
    const size_t before = host.payloads("ble-device").size();
    EXPECT_EQ(before, reports.size());
    ASSERT_TRUE(host.call("ble_scan_stop").ok);
    ASSERT_TRUE(host.call("ble_scan_start").ok);
    // Setting Name to the same text is a property change that provokes a report after the restart;
    // that report must carry the stored RSSI -69.
    mock.set(path, kDevice, "Name", "<'Chatty'>");
    ASSERT_TRUE(host.events.wait_for("ble-device", before + 1, 30s));
    EXPECT_EQ(host.payloads("ble-device").back()["rssi"], -69);
    ASSERT_TRUE(host.call("ble_scan_stop").ok);
}

TEST_F(Bluez, ConnectListsCharacteristicsAndASecondConnectAnswersAtOnce) {
    auto paths = add_tnc("A0:00:00:00:00:02", "TNC");
    // The id is accepted lowercase with dashes here and in colon form in the second connect.
    auto first = host.call("ble_connect", {{"id", "a0-00-00-00-00-02"}, {"name", "TNC"}});
    ASSERT_TRUE(first.ok) << first.value;
    ASSERT_EQ(first.value.size(), 3u);
    EXPECT_EQ(
        first.text.substr(1, first.text.find('}')),
        std::string(R"({"service":"00001800-0000-1000-8000-00805f9b34fb","uuid":")") + kGapName +
            R"(","read":true,"write":false,"writeWithoutResponse":false,"notify":false,"indicate":false})");
    // ffe1 comes before ffe2 even though ffe2 was added first, as char0.
    EXPECT_EQ(first.value[1]["uuid"], kTncRx);
    EXPECT_EQ(first.value[1]["notify"], true);
    EXPECT_EQ(first.value[2]["uuid"], kTncTx);
    EXPECT_EQ(first.value[2]["write"], true);
    EXPECT_EQ(first.value[2]["writeWithoutResponse"], true);

    // No search and no second connect: the link that is up answers.
    const size_t scans = mock.calls_of(MockBluez::kAdapter, "StartDiscovery");
    auto second = host.call("ble_connect", {{"id", "A0:00:00:00:00:02"}});
    EXPECT_EQ(second.value, first.value);
    // The second connect reuses the link that is up: Connect was called once and no new search
    // started.
    EXPECT_EQ(mock.calls_of(paths[0], "Connect"), 1u);
    EXPECT_EQ(mock.calls_of(MockBluez::kAdapter, "StartDiscovery"), scans);

    auto link = host.call("ble_link", {{"id", "A0:00:00:00:00:02"}});
    EXPECT_EQ(link.text, R"({"address":"A0:00:00:00:00:02","mtu":185})");
    EXPECT_TRUE(host.call("ble_disconnect", {{"id", "A0:00:00:00:00:02"}}).ok);
    EXPECT_EQ(host.call("ble_link", {{"id", "A0:00:00:00:00:02"}}).value,
              "Bluetooth device A0:00:00:00:00:02 is not connected");
    // A disconnect the commands asked for raises no ble-disconnected event; only a dropped link
    // does, as ADroppedLinkIsReportedOnce checks.
    EXPECT_TRUE(host.payloads("ble-disconnected").empty());
}

TEST_F(Bluez, WritesReachTheDeviceWithTheirType) {
    auto paths = add_tnc("A0:00:00:00:00:03", "TNC");
    ASSERT_TRUE(host.connected({{"id", "A0:00:00:00:00:03"}}));
    auto w = [&](const char* uuid, const char* data, bool response) {
        return host.call("ble_write", {{"id", "A0:00:00:00:00:03"},
                                       {"characteristic", uuid},
                                       {"data", data},
                                       {"withResponse", response}});
    };
    // Base64 data: "wAA=" is 0xC0 0x00, "AQID" is 1 2 3 and "" is no bytes; withResponse true
    // gives write type "request", false gives "command".
    EXPECT_TRUE(w("FFE2", "wAA=", true).ok);
    // A braced uppercase full UUID names the same characteristic as "FFE2" and "ffe2".
    EXPECT_TRUE(w("{0000FFE2-0000-1000-8000-00805F9B34FB}", "AQID", false).ok);
    EXPECT_TRUE(w("ffe2", "", false).ok);
    auto writes = mock.writes(paths[1]);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].first, (std::vector<uint8_t>{0xC0, 0x00}));
    EXPECT_EQ(writes[0].second, "request");
    EXPECT_EQ(writes[1].first, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(writes[1].second, "command");
    EXPECT_TRUE(writes[2].first.empty());

    EXPECT_EQ(w("ffe9", "AA==", true).value,
              std::string("A0:00:00:00:00:03 has no characteristic 0000ffe9") +
                  "-0000-1000-8000-00805f9b34fb");
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
    EXPECT_EQ(w("ffe2", "A", true).value.get<std::string>().rfind("invalid base64: ", 0), 0u);
    // Three hex digits are refused as a UUID.
    EXPECT_EQ(w("2a3", "AA==", true).value, "'2a3' is not a Bluetooth UUID");
    EXPECT_EQ(host.call("ble_write", {{"id", "abc"},
                                      {"characteristic", "ffe2"},
                                      {"data", "AA=="},
                                      {"withResponse", true}})
                  .value,
              "'abc' is not a Bluetooth device address");
    // Disconnecting an invalid address answers null rather than an error.
    EXPECT_TRUE(host.call("ble_disconnect", {{"id", "abc"}}).value.is_null());
    host.call("ble_disconnect", {{"id", "A0:00:00:00:00:03"}});
}

TEST_F(Bluez, NotificationsArriveInOrderAndStopAfterDisconnect) {
    auto paths = add_tnc("A0:00:00:00:00:04", "TNC");
    ASSERT_TRUE(host.connected({{"id", "A0:00:00:00:00:04"}}));
    ASSERT_TRUE(
        host.call("ble_subscribe", {{"id", "a0:00:00:00:00:04"}, {"characteristic", "FFE1"}}).ok);
    EXPECT_EQ(mock.calls_of(paths[2], "StartNotify"), 1u);
    for (int i = 1; i <= 5; ++i)
        mock.set(paths[2], kChar, "Value", "<@ay [" + std::to_string(i) + "]>");
    mock.set(paths[2], kChar, "Value", "<@ay [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]>");
    ASSERT_TRUE(host.events.wait_for("ble-notify", 6, 30s));
    auto notes = host.payloads("ble-notify");
    // Base64 of the single bytes 1 to 5.
    const char* want[] = {"AQ==", "Ag==", "Aw==", "BA==", "BQ=="};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(notes[i]["data"], want[i]);
        EXPECT_EQ(notes[i]["id"], "A0:00:00:00:00:04");
        EXPECT_EQ(notes[i]["characteristic"], kTncRx);
    }
    // 20 bytes encode to 4 × ceil(20 / 3) = 28 base64 characters.
    EXPECT_EQ(notes[5]["data"].get<std::string>().size(), 28u);

    host.call("ble_disconnect", {{"id", "A0:00:00:00:00:04"}});
    // A change after disconnect must not reach the events: the count stays at the 6 seen before.
    mock.set(paths[2], kChar, "Value", "<@ay [9]>");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.events.named("ble-notify").size(), 6u);
}

TEST_F(Bluez, FailuresCarryTheLibrarysText) {
    // A public-address device that refuses the link: no search by name.
    const std::string refusing = mock.create_device("A0:00:00:00:00:09", "Refuser", false);
    // AddMethod replaces this device's Connect with one that raises, so the failure text comes
    // from the mock's error message.
    mock.run(refusing, kMock, "AddMethod",
             "('org.bluez.Device1', 'Connect', '', '', \"raise dbus.exceptions.DBusException("
             "'le-connection-abort-by-local', name='org.bluez.Error.Failed')\")");
    mock.announce(refusing);
    EXPECT_EQ(host.call("ble_connect", {{"id", "A0:00:00:00:00:09"}, {"name", "Refuser"}}).text,
              "failed to connect to A0:00:00:00:00:09: le-connection-abort-by-local");

    auto paths = add_tnc("A0:00:00:00:00:0A", "TNC");
    // WriteValue now sleeps 5.5 s, past quick().call of 5000 ms.
    mock.run(paths[1], kMock, "AddMethod",
             "('org.bluez.GattCharacteristic1', 'WriteValue', 'aya{sv}', '', "
             "\"__import__('time').sleep(5.5)\")");
    mock.run(paths[2], kMock, "AddMethod",
             "('org.bluez.GattCharacteristic1', 'StartNotify', '', '', "
             "\"raise dbus.exceptions.DBusException('Not permitted', "
             "name='org.bluez.Error.NotPermitted')\")");
    ASSERT_TRUE(host.connected({{"id", "A0:00:00:00:00:0A"}}));
    // The timeout message echoes the id as given, in lowercase.
    EXPECT_EQ(host.call("ble_write", {{"id", "a0:00:00:00:00:0a"},
                                      {"characteristic", "ffe2"},
                                      {"data", "AA=="},
                                      {"withResponse", true}})
                  .text,
              std::string("write to ") + kTncTx + " on a0:00:00:00:00:0a timed out");
    EXPECT_EQ(
        host.call("ble_subscribe", {{"id", "A0:00:00:00:00:0A"}, {"characteristic", "ffe1"}}).text,
        std::string("failed to subscribe to ") + kTncRx + " on A0:00:00:00:00:0A: Not permitted");
    host.call("ble_disconnect", {{"id", "A0:00:00:00:00:0A"}});
}

TEST_F(Bluez, ADroppedLinkIsReportedOnce) {
    auto paths = add_tnc("A0:00:00:00:00:05", "TNC");
    ASSERT_TRUE(host.connected({{"id", "A0:00:00:00:00:05"}}));
    // drop_link changes the properties without a Disconnect call, as a link lost from the device
    // side would.
    mock.drop_link(paths[0]);
    ASSERT_TRUE(host.events.wait_for("ble-disconnected", 1, 30s));
    // At quick()'s 100 ms tick this is about four ticks, in which no second event may come.
    std::this_thread::sleep_for(400ms);  // a few ticks
    auto gone = host.payloads("ble-disconnected");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].dump(), R"({"id":"A0:00:00:00:00:05"})");
    EXPECT_EQ(host.call("ble_link", {{"id", "A0:00:00:00:00:05"}}).value,
              "Bluetooth device A0:00:00:00:00:05 is not connected");
}

TEST_F(Bluez, ADeviceThatAppearsDuringTheSearchIsFound) {
    const size_t scans = mock.calls_of(MockBluez::kAdapter, "StartDiscovery");
    // start runs the command without waiting for it; get blocks until its answer.
    auto pending = host.start("ble_connect", {{"id", "A0:00:00:00:00:06"}});
    ASSERT_TRUE(mock.wait_discovery(scans));
    // The device is added only after the search has begun, within quick().search of 4000 ms.
    add_tnc("A0:00:00:00:00:06", "Late");
    auto answer = pending.get();
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value.size(), 3u);

    // An address never added is searched for and then reported as not found.
    auto missing = host.call("ble_connect", {{"id", "A0:00:00:00:00:0F"}});
    EXPECT_EQ(missing.value, "Bluetooth device A0:00:00:00:00:0F was not found nearby");
    // Five octets are not a device address.
    EXPECT_EQ(host.call("ble_connect", {{"id", "A0:00:00:00:00"}}).value,
              "'A0:00:00:00:00' is not a Bluetooth device address");
    host.call("ble_disconnect", {{"id", "A0:00:00:00:00:06"}});
}

TEST_F(Bluez, ARandomAddressThatMovedIsDialledAtItsNewAddress) {
    const std::string id = "C0:00:00:00:00:07";
    const std::string moved = "D0:00:00:00:00:17";
    const size_t scans = mock.calls_of(MockBluez::kAdapter, "StartDiscovery");
    // The name lets the search match a device found under another address.
    auto pending = host.start("ble_connect", {{"id", id}, {"name", "Mobilinkd"}});
    ASSERT_TRUE(mock.wait_discovery(scans));
    // Added with a random address type at a different address than the id asked for.
    add_tnc(moved, "Mobilinkd", true);
    auto answer = pending.get();
    ASSERT_TRUE(answer.ok) << answer.value;
    // ble_link is asked by the original id but reports the address actually dialled.
    EXPECT_EQ(host.call("ble_link", {{"id", id}}).text,
              R"({"address":")" + moved + R"(","mtu":185})");

    // The next connect looks at the new address first and finds it at once.
    host.call("ble_disconnect", {{"id", id}});
    const size_t after = mock.calls_of(MockBluez::kAdapter, "StartDiscovery");
    // This connect passes only the id, yet no new search starts, since the moved address is tried
    // first.
    ASSERT_TRUE(host.connected({{"id", id}}));
    EXPECT_EQ(mock.calls_of(MockBluez::kAdapter, "StartDiscovery"), after);
    EXPECT_EQ(host.call("ble_link", {{"id", id}}).value["address"], moved);
    host.call("ble_disconnect", {{"id", id}});
}

}  // namespace
}  // namespace corvane
