/*
 * Implements a BlePeripheral over one BlueZ device object path. Property reads run on the bus
 * thread through Bus::read. Connect, write, subscribe and disconnect are blocking method calls
 * from the caller's thread, and connect and discover_services end with Bus::settle so later reads
 * see every signal sent before the answer. Characteristics are found by path prefix under the
 * device and carry their object path as handle, which write and subscribe call directly.
 * Notification values go to callbacks registered through notifications, and only for
 * characteristics that subscribe has marked.
 */
#include "ble/bluez_device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace corvane::bluez {

namespace {

// Returned by mtu when none of the device's characteristics reports an MTU.
constexpr uint16_t kDefaultMtu = 23;

// Counts whole seconds, truncated, so a 2500 ms timeout reads "Timed out after 2s".
std::string timed_out_text(std::chrono::milliseconds timeout) {
    return fmt::format("Timed out after {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

// Builds the characteristic properties byte from BlueZ Flags strings. Unknown names add nothing
// and repeats change nothing; for example, {"read","notify"} gives 0x02 | 0x10 = 0x12.
uint8_t flag_bits(const std::vector<std::string>& flags) {
    static const std::pair<const char*, uint8_t> kBits[] = {
        {"broadcast", 0x01},
        {"read", 0x02},
        {"write-without-response", 0x04},
        {"write", 0x08},
        {"notify", 0x10},
        {"indicate", 0x20},
        {"authenticated-signed-writes", 0x40},
        {"extended-properties", 0x80},
    };
    uint8_t bits = 0;
    for (const auto& f : flags)
        for (const auto& [name, bit] : kBits)
            if (f == name) bits |= bit;
    return bits;
}

// Success gives a default BleCall. Failure carries the error text and whether the call timed out.
BleCall finish(const Result<Var>& r, bool timed_out) {
    if (r) return {};
    return BleCall{false, timed_out, r.error()};
}

// Ends a notifications registration when aborted or destroyed. It holds the bus weakly, so a
// leftover listener does not keep the bus alive. After the first abort the pointer is empty, so a
// second abort or the destructor does nothing.
class Listener : public BleListener {
  public:
    Listener(std::weak_ptr<Bus> bus, uint64_t id) : bus_(std::move(bus)), id_(id) {}
    ~Listener() override { abort(); }
    void abort() override {
        if (auto bus = bus_.lock()) bus->unlisten(id_);
        bus_.reset();
    }

  private:
    std::weak_ptr<Bus> bus_;
    uint64_t id_;
};

class Device : public BlePeripheral {
  public:
    Device(std::shared_ptr<Bus> bus, std::string path, BtAddress address)
        : bus_(std::move(bus)), path_(std::move(path)), address_(address) {}

    BtAddress address() const override { return address_; }

    // A device object that is gone gives an empty optional rather than an error. random keeps its
    // default when AddressType is absent, and RSSI is taken only when it is an int16.
    Result<std::optional<PeripheralProps>> properties() override {
        return bus_->read([&](const Objects& objects) -> std::optional<PeripheralProps> {
            if (!objects.has(path_, kDeviceIface)) return std::nullopt;
            auto get = [&](const char* key) { return objects.prop(path_, kDeviceIface, key); };
            PeripheralProps props;
            props.address = address_;
            if (auto type = var_string(get("AddressType"))) props.random = *type == "random";
            props.name = var_string(get("Name"));
            Var rssi = get("RSSI");
            if (rssi && g_variant_is_of_type(rssi.get(), G_VARIANT_TYPE_INT16))
                props.rssi = g_variant_get_int16(rssi.get());
            props.services = var_strings(get("UUIDs"));
            return props;
        });
    }

    Result<bool> is_connected() override {
        return bus_->read([&](const Objects& objects) { return connected(objects); });
    }

    Result<void> connect(std::chrono::milliseconds timeout) override {
        bool timed_out = false;
        auto r = bus_->call(path_, kDeviceIface, "Connect", nullptr, timeout, &timed_out);
        // The time-out text replaces the bus error only when the call itself timed out.
        if (!r) return fail(timed_out ? timed_out_text(timeout) : r.error());
        // The answer can overtake the signals before it.
        return bus_->settle();
    }

    Result<void> discover_services(std::chrono::milliseconds timeout) override {
        bool down = false;
        // down reflects the last evaluation of the predicate. A disconnect therefore ends the wait
        // on the next object change with its own error instead of running on to the deadline.
        bool resolved =
            bus_->wait_until(std::chrono::steady_clock::now() + timeout, [&](const Objects& o) {
                down = !connected(o);
                return down ||
                       var_bool(o.prop(path_, kDeviceIface, "ServicesResolved")).value_or(false);
            });
        if (down) return fail("the device disconnected");
        if (!resolved) return fail(timed_out_text(timeout));
        return bus_->settle();
    }

    // A characteristic's service UUID comes from its Service property, or else from its parent
    // path. Sorting by uuid, then service, then handle keeps equal UUIDs in different services in
    // a fixed order.
    std::vector<GattCharacteristic> characteristics() override {
        auto list = bus_->read([&](const Objects& objects) {
            std::vector<GattCharacteristic> out;
            for (auto& path : objects.with(kCharIface)) {
                if (!under(path, path_)) continue;
                GattCharacteristic c;
                c.uuid = uuid_text(var_string(objects.prop(path, kCharIface, "UUID")).value_or(""));
                c.properties = flag_bits(var_strings(objects.prop(path, kCharIface, "Flags")));
                std::string service = var_string(objects.prop(path, kCharIface, "Service"))
                                          .value_or(path.substr(0, path.rfind('/')));
                if (auto su = var_string(objects.prop(service, kServiceIface, "UUID")))
                    c.service = uuid_text(*su);
                c.handle = std::move(path);
                out.push_back(std::move(c));
            }
            return out;
        });
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return std::tie(a.uuid, a.service, a.handle) < std::tie(b.uuid, b.service, b.handle);
        });
        return list;
    }

    // BlueZ reports MTU on each characteristic, so this takes the largest uint16 among this
    // device's characteristics and ignores values of other types.
    uint16_t mtu() override {
        return bus_->read([&](const Objects& objects) {
            uint16_t mtu = 0;
            for (const auto& path : objects.with(kCharIface)) {
                if (!under(path, path_)) continue;
                Var v = objects.prop(path, kCharIface, "MTU");
                if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT16))
                    mtu = std::max<uint16_t>(mtu, g_variant_get_uint16(v.get()));
            }
            return mtu ? mtu : kDefaultMtu;
        });
    }

    BleCall write(const GattCharacteristic& c, const Bytes& value, bool with_response,
                  std::chrono::milliseconds timeout) override {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        // request asks BlueZ for a write with response and command for one without, matching
        // with_response.
        g_variant_builder_add(&options, "{sv}", "type",
                              g_variant_new_string(with_response ? "request" : "command"));
        GVariant* params =
            g_variant_new("(@ay@a{sv})", bytes_variant(value), g_variant_builder_end(&options));
        bool timed_out = false;
        auto r = bus_->call(c.handle, kCharIface, "WriteValue", params, timeout, &timed_out);
        return finish(r, timed_out);
    }

    BleCall subscribe(const GattCharacteristic& c, std::chrono::milliseconds timeout) override {
        // Marked first, so a value that comes right after the answer is not lost.
        bus_->mark_notifying(c.handle);
        bool timed_out = false;
        auto r = bus_->call(c.handle, kCharIface, "StartNotify", nullptr, timeout, &timed_out);
        return finish(r, timed_out);
    }

    Result<std::unique_ptr<BleListener>> notifications(
        std::function<void(BleNotification)> on_value) override {
        // The listener receives values from every marked characteristic of this device, not from
        // one characteristic. The returned Listener unregisters it when destroyed.
        uint64_t id = bus_->listen(path_, std::move(on_value));
        return std::unique_ptr<BleListener>(std::make_unique<Listener>(bus_, id));
    }

    Result<void> disconnect() override {
        // Uses a fixed ten-second limit and does not settle afterwards.
        auto r = bus_->call(path_, kDeviceIface, "Disconnect", nullptr, std::chrono::seconds(10));
        if (!r) return std::move(r).take_error();
        return ok();
    }

  private:
    // A missing object or property counts as not connected.
    bool connected(const Objects& objects) const {
        return var_bool(objects.prop(path_, kDeviceIface, "Connected")).value_or(false);
    }

    std::shared_ptr<Bus> bus_;
    std::string path_;
    BtAddress address_;
};

}  // namespace

std::shared_ptr<BlePeripheral> make_peripheral(std::shared_ptr<Bus> bus, std::string path,
                                               BtAddress address) {
    return std::make_shared<Device>(std::move(bus), std::move(path), address);
}

}  // namespace corvane::bluez
