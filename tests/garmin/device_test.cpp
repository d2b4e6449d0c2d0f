// os_invoke and the device thread against scripted receivers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/base64.hpp"
#include "eventually.hpp"
#include "fake_garmin.hpp"
#include "garmin/commands.hpp"
#include "garmin/device.hpp"
#include "garmin/link.hpp"
#include "router_harness.hpp"

namespace corvane::garmin {
namespace {

using namespace std::chrono_literals;
using testing::FakeBus;
using testing::FakeGarmin;
using testing::FakeTransport;

using test::Answer;

// Test host that puts a FakeBus behind a GarminRegistry held by the router state, so the tests
// reach the Garmin commands through the router just as the page does. The links are closed and the
// device threads awaited when the host is destroyed.
struct GarminHost : test::RouterHarness {
    GarminHost()
        : bus(std::make_shared<FakeBus>()), registry(std::make_shared<GarminRegistry>(bus)) {
        // The state keeps its own reference to the registry. That is the second of the two
        // references threads_end allows to remain.
        state.manage(registry);
        register_garmin_commands(router);
    }
    ~GarminHost() {
        // Device threads emit into `events`: close every link and let them end first.
        std::vector<uint32_t> ids;
        // Ids are gathered in one pass and closed in a second, so no close runs during the walk
        // over the registry's links.
        for (const auto& [id, link] : registry->links.snapshot())
            ids.push_back(id);
        for (uint32_t id : ids)
            close_garmin_link(*registry, id);
        // This waits before shutdown, so no device thread is still emitting into the events when
        // the harness stops.
        threads_end();
        shutdown();
    }

    // The page reaches the Garmin commands through os_invoke.
    Answer call(std::string name, json args) {
        // Every command goes out as one os_invoke call carrying the name and args, so argument
        // checks and errors come back in os_invoke's Answer.
        return RouterHarness::call("os_invoke", json{{"name", name}, {"args", std::move(args)}});
    }
    Answer open(const std::string& port) { return call("garmin_open", {{"port", port}}); }
    Answer close(uint32_t id) { return call("garmin_close", {{"id", id}}); }

    // A switched-on receiver at /dev/bus/usb/001/00n.
    std::shared_ptr<FakeGarmin> plug(std::optional<std::string> name = "GPS 18x USB") {
        // Paths count up from 1 and are zero-padded to three digits, so the tenth plug lands at
        // /dev/bus/usb/001/010. Passing nullopt plugs a receiver that lists with a null name.
        auto d = bus->plug(fmt::format("/dev/bus/usb/001/{:03}", ++plugged), std::move(name));
        // With answer_start, every start request is acknowledged, so an open succeeds. Tests that
        // want a silent or failing receiver replace on_write after plugging.
        d->on_write = testing::answer_start;
        return d;
    }

    // Returns the text of each garmin-closed event, in the order the events arrived.
    std::vector<std::string> closed_texts() const {
        std::vector<std::string> out;
        for (const auto& e : events.named("garmin-closed"))
            out.push_back(e.text);
        return out;
    }

    size_t open_links() { return registry->links.size(); }

    // Every device thread holds the registry until its very end: ours and the state's are left.
    bool threads_end() {
        // Returns false if the polling gives up, which is why the callers wrap it in ASSERT or
        // EXPECT.
        return test::eventually([&] { return registry.use_count() <= 2; });
    }

    std::shared_ptr<FakeBus> bus;
    std::shared_ptr<GarminRegistry> registry;
    // Only numbers the fake paths. Port numbers garmin:n follow the bus list order instead.
    int plugged = 0;
};

Bytes pvt_packet(const PvtRecord& r) {
    return garmin_packet(kApplication, kPvtData, pvt_bytes(r));
}

PvtRecord some_fix() {
    PvtRecord r;
    r.fix = 3;
    r.tow = 3600;
    r.wn_days = 7;
    r.lat = 0.5;
    r.lon = 0.25;
    r.eph = 4;
    return r;
}

// Data events carry base64 in their "data" field. A payload that fails to decode turns into a
// marker text, so the comparison fails instead of dereferencing an empty result.
std::string decoded(const RecordingEventSink::Event& e) {
    auto bytes = decode_payload(e.payload["data"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(bad base64)";
}

// Receivers are listed as garmin:1, garmin:2, … in plug order. A receiver plugged with no name
// lists with a null name.
TEST(GarminCommands, ListsReceiversAsPortsInOrder) {
    GarminHost host;
    // Both null args and an empty object are accepted for garmin_list.
    EXPECT_EQ(host.call("garmin_list", nullptr).value.dump(), "[]");
    host.plug("GPS 18x USB");
    host.plug(std::nullopt);
    const auto a = host.call("garmin_list", json::object());
    ASSERT_TRUE(a.ok);
    // The answer keeps its key order on the way to the page.
    EXPECT_EQ(a.text,
              R"([{"port":"garmin:1","name":"GPS 18x USB"},{"port":"garmin:2","name":null}])");
}

TEST(GarminCommands, BadNamesAndArgumentsAreRefusedBeforeAnyWork) {
    GarminHost host;
    host.plug();
    struct Case {
        std::string name;
        json args;
        std::string text;
    };
    // An unknown name is refused, the empty name included. garmin_open needs a string port inside
    // an object. garmin_close needs a non-negative integer id inside an object: negative, string,
    // fractional and array forms are all refused.
    const Case cases[] = {
        {"serial_list", json::object(), "this platform has no command called serial_list"},
        {"", nullptr, "this platform has no command called "},
        {"garmin_open", json::object(), "garmin_open needs a port"},
        {"garmin_open", {{"port", 1}}, "garmin_open needs a port"},
        {"garmin_open", "garmin:1", "garmin_open needs a port"},
        {"garmin_close", json::object(), "garmin_close needs an id"},
        {"garmin_close", {{"id", -1}}, "garmin_close needs an id"},
        {"garmin_close", {{"id", "1"}}, "garmin_close needs an id"},
        {"garmin_close", {{"id", 1.5}}, "garmin_close needs an id"},
        {"garmin_close", json::array({1}), "garmin_close needs an id"},
    };
    for (const auto& c : cases) {
        const auto a = host.call(c.name, c.args);
        EXPECT_FALSE(a.ok) << c.name << " " << c.args.dump();
        EXPECT_EQ(a.value, c.text) << c.name << " " << c.args.dump();
    }
    // Ids that name no link answer null, even past the u32 range.
    for (json id : {json(7), json(uint64_t{1} << 40), json(0)}) {
        const auto a = host.call("garmin_close", {{"id", id}});
        EXPECT_TRUE(a.ok);
        EXPECT_TRUE(a.value.is_null());
    }
    // None of the refused or empty calls used up a link id.
    EXPECT_EQ(host.registry->links.next_id(), 1u);
}

// A port must be "garmin:" followed by a positive decimal. Zero, an empty number, letters, a lone
// sign, a trailing space, a different case, another scheme and a number too large to read are all
// refused with the same text.
TEST(GarminCommands, PortTexts) {
    GarminHost host;
    host.plug();
    auto second = host.plug();
    for (std::string port : {"garmin:0", "garmin:", "garmin:a", "garmin:-1", "garmin:+",
                             "garmin:1 ", "Garmin:1", "COM1", "garmin:99999999999999999999999"}) {
        const auto a = host.open(port);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, port + " is not a Garmin port");
    }
    // garmin:3 is well-formed but names a third receiver while only two are plugged, so a
    // different message comes back.
    const auto three = host.open("garmin:3");
    EXPECT_EQ(three.value, "no Garmin is plugged in, or Garmin's USB driver is not installed");

    // A leading plus sign and zeros are accepted: "+02" reads as 2 and opens the second receiver.
    // The link still gets id 1, since it is the first open.
    const auto a = host.open("garmin:+02");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, 1);
    EXPECT_EQ(second->open_handles, 1);
}

TEST(GarminDeviceThread, StartsASessionAndSendsPositionsAsNmea) {
    GarminHost host;
    auto d = host.plug();
    const auto a = host.open("garmin:1");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, 1);

    // The session: start request, then the product request and the position stream.
    ASSERT_TRUE(d->wait([](FakeGarmin& g) { return g.writes.size() >= 3; }));
    const auto w = d->written();
    EXPECT_EQ(w[0], garmin_packet(kUsbLayer, kStartRequest));
    EXPECT_EQ(w[1], garmin_packet(kApplication, kProductRequest));
    EXPECT_EQ(w[2], garmin_command(kStartPvt));

    Bytes product = {0x39, 0x01, 0x72, 0x01};  // id 313, software 3.70
    const std::string description = "GPS 18x USB";
    product.insert(product.end(), description.begin(), description.end());
    product.push_back(0);
    // Two 7-byte satellite entries, each with the value 4 set in its last byte. satellites_used
    // counts these, giving the 2 expected in the NMEA text below.
    Bytes sats(14, 0);
    sats[6] = 4;
    sats[13] = 4;
    // The product record and the satellite record travel together as one bulk transfer, which
    // send_bulk announces with a data-available notice on the interrupt pipe.
    Bytes bulk = garmin_packet(kApplication, kProductData, product);
    const Bytes sat_packet = garmin_packet(kApplication, kSatelliteData, sats);
    bulk.insert(bulk.end(), sat_packet.begin(), sat_packet.end());
    d->push([&](FakeGarmin& g) {
        g.send_bulk(bulk);
        g.send_interrupt(pvt_packet(some_fix()));  // 76 bytes: two interrupt transfers
    });
    // The device event is checked only after the first data event, because by then the product
    // packet, which came earlier, has been handled.
    ASSERT_TRUE(host.events.wait_for("garmin-data", 1, 30s));
    const auto device = host.events.named("garmin-device");
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].text, R"({"id":1,"product":"GPS 18x USB, software 3.70"})");
    const auto data = host.events.named("garmin-data");
    // Only the JSON prefix is compared, because the data is base64 and is checked decoded on the
    // next line.
    EXPECT_EQ(data[0].text.substr(0, 15), R"({"id":1,"data":)");
    // The satellite count 2 comes from the satellite record sent in the same bulk transfer.
    EXPECT_EQ(decoded(data[0]), nmea_text(some_fix(), 2u));

    // Unknown packets and short records pass without a word.
    PvtRecord no_fix = some_fix();
    no_fix.fix = 0;
    d->push([&](FakeGarmin& g) {
        g.send_interrupt(garmin_packet(kApplication, 999, Bytes(3, 1)));
        g.send_interrupt(garmin_packet(kApplication, kPvtData, Bytes(10, 0)));
        g.send_interrupt(pvt_packet(no_fix));
    });
    // Only the no-fix record produces a second data event. It still carries the count of 2 from
    // the earlier satellite record.
    ASSERT_TRUE(host.events.wait_for("garmin-data", 2, 30s));
    EXPECT_EQ(decoded(host.events.named("garmin-data")[1]), nmea_text(no_fix, 2u));
    // Packets that are ignored do not end the link.
    EXPECT_TRUE(host.events.named("garmin-closed").empty());
}

TEST(GarminDeviceThread, UnplugEndsTheLinkWithOneClosedEvent) {
    GarminHost host;
    auto d = host.plug();
    ASSERT_TRUE(host.open("garmin:1").ok);
    // The test waits for the session writes and for a read that is blocked, so the failure lands
    // on a pending read rather than before the session starts.
    ASSERT_TRUE(d->wait([](FakeGarmin& g) { return g.writes.size() >= 3 && g.waiting_reads > 0; }));
    // push notifies the device, which wakes the blocked read so that it returns this error.
    d->push([](FakeGarmin& g) { g.read_error = "No such device (os error 19)"; });
    ASSERT_TRUE(host.threads_end());
    // Exactly one closed event is sent, carrying the read error behind a fixed prefix.
    EXPECT_EQ(
        host.closed_texts(),
        std::vector<std::string>{
            R"j({"id":1,"error":"read from the Garmin failed: No such device (os error 19)"})j"});
    EXPECT_EQ(host.open_links(), 0u);
    EXPECT_EQ(d->open_handles, 0);
    // No stop command on a failed device.
    EXPECT_EQ(d->written().back(), garmin_command(kStartPvt));
}

TEST(GarminDeviceThread, CloseWhileAReadWaitsSendsStopAndNullError) {
    GarminHost host;
    auto d = host.plug();
    ASSERT_TRUE(host.open("garmin:1").ok);
    // A read must be blocked, so the close has to cancel it to end the thread.
    ASSERT_TRUE(d->wait([](FakeGarmin& g) { return g.writes.size() >= 3 && g.waiting_reads > 0; }));
    const auto a = host.close(1);
    ASSERT_TRUE(a.ok);
    // A successful close answers null.
    EXPECT_TRUE(a.value.is_null());
    // The close waits for the device thread: its report is there by the answer.
    EXPECT_EQ(host.closed_texts(), std::vector<std::string>{R"({"id":1,"error":null})"});
    ASSERT_TRUE(host.threads_end());
    // Unlike an unplug, a close writes the stop command before the handle is released.
    EXPECT_EQ(d->written().back(), garmin_command(kStopPvt));
    EXPECT_EQ(d->open_handles, 0);
    EXPECT_EQ(host.open_links(), 0u);
    // Closing again finds nothing and still answers null.
    EXPECT_TRUE(host.close(1).ok);
}

// Opening a port that already has a link succeeds with a new id. The earlier link then ends with a
// null error, leaving one link and one handle.
TEST(GarminDeviceThread, OpeningAnOpenReceiverTakesItOver) {
    GarminHost host;
    auto d = host.plug();
    ASSERT_EQ(host.open("garmin:1").value, 1);
    const auto again = host.open("garmin:1");
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value, 2);
    ASSERT_TRUE(host.events.wait_for("garmin-closed", 1, 30s));
    EXPECT_EQ(host.closed_texts(), std::vector<std::string>{R"({"id":1,"error":null})"});
    EXPECT_EQ(host.open_links(), 1u);
    // The count is waited on rather than read at once, because the earlier link's handle is
    // released by its own thread.
    EXPECT_TRUE(d->wait([](FakeGarmin& g) { return g.open_handles == 1; }));
}

TEST(GarminDeviceThread, SatelliteCountOnlyWhileFresh) {
    GarminHost host;
    // Milliseconds on a shared atomic act as a clock the test moves by hand. registry->now adds
    // them to a fixed base.
    auto now = std::make_shared<std::atomic<int64_t>>(0);  // ms
    const auto base = std::chrono::steady_clock::now();
    host.registry->now = [now, base] { return base + std::chrono::milliseconds(now->load()); };
    auto d = host.plug();
    ASSERT_TRUE(host.open("garmin:1").ok);
    Bytes sats(21, 0);
    // Three 7-byte entries, each with the value 4 set, so satellites_used counts 3.
    sats[6] = sats[13] = sats[20] = 4;
    // Sets the clock, sends one position, waits until there are `count` data events, and returns
    // the NMEA text of the last one.
    auto position_at = [&](int64_t ms, size_t count) {
        now->store(ms);
        d->push([&](FakeGarmin& g) { g.send_interrupt(pvt_packet(some_fix())); });
        EXPECT_TRUE(host.events.wait_for("garmin-data", count, 30s));
        return decoded(host.events.named("garmin-data").at(count - 1));
    };
    EXPECT_EQ(position_at(0, 1), nmea_text(some_fix(), std::nullopt));  // none seen yet
    d->push([&](FakeGarmin& g) {
        g.send_interrupt(garmin_packet(kApplication, kSatelliteData, sats));
        // Eight bytes are not a whole number of 7-byte entries, so this record yields no count and
        // leaves the count of 3 in place.
        g.send_interrupt(garmin_packet(kApplication, kSatelliteData, Bytes(8, 4)));  // ignored
    });
    // Dated at 0: handled before the clock moves on.
    ASSERT_TRUE(d->wait([](FakeGarmin& g) { return g.interrupt.empty() && g.waiting_reads > 0; }));
    // The satellite record is dated at 0 ms. At 4999 ms its count is still used, but at 5000 ms it
    // is dropped: a count is used only while it is under 5000 ms old.
    EXPECT_EQ(position_at(4999, 2), nmea_text(some_fix(), 3u));
    EXPECT_EQ(position_at(5000, 3), nmea_text(some_fix(), std::nullopt));
}

TEST(GarminDeviceThread, TakeOverGivesUpWaitingForAStuckLink) {
    GarminHost host;
    // A short takeover wait keeps the give-up path quick.
    host.registry->takeover_wait = 100ms;
    auto d = host.plug();
    ASSERT_EQ(host.open("garmin:1").value, 1);
    ASSERT_TRUE(d->wait([](FakeGarmin& g) { return g.writes.size() >= 3 && g.waiting_reads > 0; }));
    // The cancelled read stays blocked, so the first link cannot let go of the device.
    d->push([](FakeGarmin& g) { g.ignore_cancel = true; });
    ::testing::internal::CaptureStderr();
    const auto again = host.open("garmin:1");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.ok) << again.value;
    // The new open goes ahead with id 2 once the takeover wait runs out.
    EXPECT_EQ(again.value, 2);
    EXPECT_EQ(err, "garmin: an earlier link still held the device when it was opened again\n");
    // No closed event yet, because the first link's thread is still stuck in its read.
    EXPECT_TRUE(host.events.named("garmin-closed").empty());
    // Once the stuck read returns, the earlier thread ends as a closed link.
    d->push([](FakeGarmin& g) { g.ignore_cancel = false; });
    ASSERT_TRUE(host.events.wait_for("garmin-closed", 1, 30s));
    EXPECT_EQ(host.closed_texts(), std::vector<std::string>{R"({"id":1,"error":null})"});
    // Only the second link remains once the first has ended.
    EXPECT_EQ(host.open_links(), 1u);
}

TEST(GarminDeviceThread, StartFailures) {
    struct Case {
        const char* what;
        std::function<void(FakeGarmin&, const Bytes&)> on_write;
        std::string read_error, write_error, open_error;
        std::string text;
        size_t start_requests;
    };
    // The counter lives behind a shared_ptr, so copies of the std::function share it. The first
    // three writes get an answer that is not a start acknowledgement, and from the fourth write on
    // the start is acknowledged.
    auto ignore_three = [n = std::make_shared<int>(0)](FakeGarmin& g, const Bytes& b) {
        if (++*n > 3) return testing::answer_start(g, b);
        g.send_interrupt(garmin_packet(kUsbLayer, 99));  // answers, but not a start
    };
    auto never = [](FakeGarmin& g, const Bytes&) {
        g.send_interrupt(garmin_packet(kUsbLayer, 99));
    };
    auto application = [](FakeGarmin& g, const Bytes&) {
        g.send_interrupt(garmin_packet(kApplication, 999));
    };
    // start_requests counts start packets. An open that is never acknowledged sends ten and then
    // gives up. A failed read stops after the first. A failed write logs nothing, and a failed
    // open never reaches the device.
    const Case cases[] = {
        {"starts on the fourth try", ignore_three, "", "", "", "", 4},
        {"an application packet counts as started", application, "", "", "", "", 1},
        {"never acknowledges", never, "", "", "", "the Garmin did not start a session", 10},
        {"read fails", never, "Input/output error (os error 5)", "", "",
         "read from the Garmin failed: Input/output error (os error 5)", 1},
        {"write fails", never, "", "Broken pipe (os error 32)", "",
         "write to the Garmin failed: Broken pipe (os error 32)", 0},
        {"open fails", never, "", "", "Permission denied (os error 13)",
         "could not open the Garmin: Permission denied (os error 13)", 0},
    };
    // Each case builds a fresh host, so ids, events and handles start from zero.
    for (const auto& c : cases) {
        GarminHost host;
        auto d = host.plug();
        d->on_write = c.on_write;
        d->read_error = c.read_error;
        d->write_error = c.write_error;
        // The bus refuses the open itself, before any transport exists.
        if (!c.open_error.empty()) host.bus->set_open_error(c.open_error);
        const auto a = host.open("garmin:1");
        if (c.text.empty()) {
            EXPECT_TRUE(a.ok) << c.what << ": " << a.value;
        } else {
            EXPECT_FALSE(a.ok) << c.what;
            EXPECT_EQ(a.value, c.text) << c.what;
            EXPECT_EQ(host.open_links(), 0u) << c.what;
        }
        size_t starts = 0;
        for (const auto& w : d->written())
            starts += w == garmin_packet(kUsbLayer, kStartRequest);
        EXPECT_EQ(starts, c.start_requests) << c.what;
        if (!c.text.empty()) {
            // After a failed start the thread ends without sending any event and releases its
            // handle.
            EXPECT_TRUE(host.threads_end()) << c.what;
            EXPECT_TRUE(host.events.events().empty()) << c.what;
            EXPECT_EQ(d->open_handles, 0) << c.what;
        }
        // Only an open that reached the device took an id.
        EXPECT_EQ(host.registry->links.next_id(), c.open_error.empty() ? 2u : 1u) << c.what;
    }
}

TEST(GarminDeviceThread, SilentReceiverTimesOutAndItsThreadStops) {
    GarminHost host;
    // The wait appears in the error text in seconds: 1s becomes "within 1 s".
    host.registry->start_wait = 1s;
    auto d = host.plug();
    d->on_write = nullptr;  // switched off: reads wait for ever
    const auto a = host.open("garmin:1");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "the Garmin did not answer within 1 s; is it switched on?");
    EXPECT_EQ(host.open_links(), 0u);
    ASSERT_TRUE(host.threads_end());
    EXPECT_TRUE(host.events.events().empty());
    EXPECT_EQ(d->open_handles, 0);
}

TEST(GarminTransfers, ZeroLengthPacketAfterWholeUsbPackets) {
    struct Case {
        uint32_t packet_size;
        size_t bytes;
        size_t writes;
    };
    // The bytes go out in one write, followed by an empty write whenever their length is a whole
    // multiple of the packet size, zero included. At 64, 128 bytes give two writes. At 512, 64
    // bytes give one.
    const Case cases[] = {{64, 12, 1}, {64, 64, 2}, {64, 128, 2}, {64, 0, 2}, {512, 64, 1}};
    for (const auto& c : cases) {
        auto d = std::make_shared<FakeGarmin>();
        FakeTransport t(d);
        ASSERT_TRUE(write_garmin_packet(t, c.packet_size, Bytes(c.bytes, 1)));
        const auto w = d->written();
        ASSERT_EQ(w.size(), c.writes) << c.bytes;
        if (c.writes == 2) {
            EXPECT_TRUE(w[1].empty());
        }
    }
}

TEST(GarminTransfers, PacketSizeFallsBackTo64) {
    // A reported size of zero, or a failed query, falls back to 64. Any other size, such as 12, is
    // used as it is.
    for (Result<uint32_t> size :
         {Result<uint32_t>(0u), Result<uint32_t>(fail("no")), Result<uint32_t>(12u)}) {
        GarminHost host;
        auto d = host.plug();
        d->size = size;
        ASSERT_TRUE(host.open("garmin:1").ok);
        EXPECT_EQ(host.registry->links.find(1).value()->packet_size, size && *size ? *size : 64u);
    }
}

TEST(GarminTransfers, ReadsJoinInterruptPiecesAndFetchAnnouncedBulkData) {
    auto d = std::make_shared<FakeGarmin>();
    FakeTransport t(d);
    const Bytes pvt = pvt_packet(some_fix());  // 76 bytes: pieces of 64 and 12
    Bytes big_bulk;
    for (int i = 0; i < 65; ++i) {  // 64-byte packets: a full 4096-byte transfer and one more
        const Bytes p = garmin_packet(kApplication, kSatelliteData, Bytes(52, 0));
        big_bulk.insert(big_bulk.end(), p.begin(), p.end());
    }
    d->push([&](FakeGarmin& g) {
        g.send_interrupt(pvt);
        g.send_bulk(garmin_packet(kApplication, kProductData, Bytes(8, 'a')));
        g.send_bulk(big_bulk);
    });
    // The 76-byte packet arrives as a 64-byte piece and a 12-byte piece. The short piece ends the
    // transfer, and the two are joined into one packet.
    auto first = read_garmin_packets(t);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->at(0).id, kPvtData);

    auto second = read_garmin_packets(t);  // the notice is dropped; the bulk data comes in
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(second->at(0).id, kProductData);

    // Bulk reads go on while a transfer comes back full.
    auto third = read_garmin_packets(t);
    ASSERT_TRUE(third);
    // 65 packets of 64 bytes make 4160 bytes. The first bulk read returns a full 4096, so another
    // read follows, and its 64 bytes end the reading.
    EXPECT_EQ(third->size(), 65u);

    // A failed bulk read drops the packets that came with the notice.
    Bytes with_notice = pvt;
    const Bytes notice = garmin_packet(kUsbLayer, kDataAvailable);
    with_notice.insert(with_notice.end(), notice.begin(), notice.end());
    d->push([&](FakeGarmin& g) { g.send_interrupt(with_notice); });
    // Fails the read only once the interrupt queue is drained and a read is blocked, which is the
    // bulk read the notice asked for.
    std::thread unplug([&] {
        d->wait([](FakeGarmin& g) { return g.waiting_reads > 0 && g.interrupt.empty(); });
        d->push([](FakeGarmin& g) { g.read_error = "No such device (os error 19)"; });
    });
    auto fifth = read_garmin_packets(t);
    unplug.join();
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), "read from the Garmin failed: No such device (os error 19)");
}

TEST(GarminUsb, RealBusListsAndRefusesWhatItCannotOpen) {
    // Whatever this machine has plugged in, the answer is a list of ports.
    test::RouterHarness host(1);  // no registry in its state yet: the first use makes one
    register_garmin_commands(host.router);
    const Answer a = host.call("os_invoke", json{{"name", "garmin_list"}, {"args", nullptr}});
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_TRUE(a.value.is_array());
    // The real bus numbers its ports from 1 in list order, just as the fake does.
    for (size_t i = 0; i < a.value.size(); ++i)
        EXPECT_EQ(a.value[i]["port"], fmt::format("garmin:{}", i + 1));
    // The first garmin_list call also created the registry in the state.
    EXPECT_NE(host.state.get<GarminRegistry>(), nullptr);
    host.shutdown();

    // Opening a path that does not exist gives the OS error text unchanged.
    auto opened = usb_garmin_bus()->open("/nonexistent/garmin");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "No such file or directory (os error 2)");
}

// The permission hint names the udev rule file. That file must exist under packaging/udev in the
// source tree and contain both attribute matches checked below.
TEST(GarminUsb, PermissionTextNamesTheShippedRule) {
    const std::string hint = permission_hint();
    const std::string rule = "70-corvane-garmin.rules";
    EXPECT_NE(hint.find(rule), std::string::npos) << hint;
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/packaging/udev/" + rule);
    ASSERT_TRUE(in) << rule;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(R"(ATTR{idVendor}=="091e")"), std::string::npos);
    EXPECT_NE(text.find(R"(ATTR{idProduct}=="0003")"), std::string::npos);
}

}  // namespace
}  // namespace corvane::garmin
