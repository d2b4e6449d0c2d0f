/*
 * Wraps one BlueZ adapter object path as a BleAdapter. State reads go through Bus::read on the bus
 * thread, and scan control is made of synchronous method calls with a fixed limit. The Adapter
 * shares its Bus with every peripheral it hands out. peripheral finds a device by address among
 * the objects under this adapter's path and passes it to make_peripheral. events checks that the
 * adapter still exists before registering a watcher on the bus.
 */
#include "ble/bluez_adapter.hpp"

#include <fmt/format.h>

#include "ble/bluez_device.hpp"

namespace corvane::bluez {

namespace {

// Limit for each adapter method call; Bus::call hands it to GDBus as 10000 milliseconds.
constexpr std::chrono::milliseconds kCallTimeout{10000};

class Adapter : public BleAdapter {
  public:
    Adapter(std::shared_ptr<Bus> bus, std::string path)
        : bus_(std::move(bus)), path_(std::move(path)) {}

    // Prefers the PowerState string, which can name states other than on and off, and falls back
    // to the boolean Powered only when PowerState is absent. A missing or non-boolean Powered
    // gives Other, not an error.
    Result<AdapterPower> power() override {
        return bus_->read([&](const Objects& objects) -> Result<AdapterPower> {
            if (!objects.has(path_, kAdapterIface))
                return fail("the Bluetooth adapter was removed");
            if (auto state = var_string(objects.prop(path_, kAdapterIface, "PowerState"))) {
                if (*state == "on") return AdapterPower::On;
                if (*state == "off") return AdapterPower::Off;
                return AdapterPower::Other;
            }
            auto powered = var_bool(objects.prop(path_, kAdapterIface, "Powered"));
            if (!powered) return AdapterPower::Other;
            return *powered ? AdapterPower::On : AdapterPower::Off;
        });
    }

    // Transport le limits discovery to LE devices. StartDiscovery is tried only after
    // SetDiscoveryFilter has succeeded, and either failure is returned unchanged.
    Result<void> start_scan() override {
        GVariantBuilder filter;
        g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
        g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
        auto r =
            bus_->call(path_, kAdapterIface, "SetDiscoveryFilter",
                       g_variant_new("(@a{sv})", g_variant_builder_end(&filter)), kCallTimeout);
        if (!r) return std::move(r).take_error();
        auto s = bus_->call(path_, kAdapterIface, "StartDiscovery", nullptr, kCallTimeout);
        if (!s) return std::move(s).take_error();
        return ok();
    }

    Result<void> stop_scan() override {
        auto r = bus_->call(path_, kAdapterIface, "StopDiscovery", nullptr, kCallTimeout);
        if (!r) return std::move(r).take_error();
        return ok();
    }

    // Compares addresses without regard to case, so an upper-case Address property still matches.
    // Devices outside this adapter's path are skipped, and because with() sorts paths, the first
    // match in path order wins.
    Result<std::shared_ptr<BlePeripheral>> peripheral(const BtAddress& address) override {
        const std::string wanted = bt_address_text(address);
        auto path = bus_->read([&](const Objects& objects) -> std::optional<std::string> {
            for (auto& path : objects.with(kDeviceIface)) {
                if (!under(path, path_)) continue;
                auto text = var_string(objects.prop(path, kDeviceIface, "Address"));
                if (text && g_ascii_strcasecmp(text->c_str(), wanted.c_str()) == 0) return path;
            }
            return std::nullopt;
        });
        if (!path) return fail(fmt::format("no device {} is known", wanted));
        return make_peripheral(bus_, *path, address);
    }

    Result<Receiver<BleEvent>> events() override {
        bool present =
            bus_->read([&](const Objects& objects) { return objects.has(path_, kAdapterIface); });
        if (!present) return fail("the Bluetooth adapter was removed");
        // An adapter removed after this check still ends the stream, because on_removed drops that
        // adapter's watchers.
        return bus_->watch(path_);
    }

  private:
    std::shared_ptr<Bus> bus_;
    std::string path_;
};

}  // namespace

std::shared_ptr<BleAdapter> make_adapter(std::shared_ptr<Bus> bus, std::string path) {
    return std::make_shared<Adapter>(std::move(bus), std::move(path));
}

}  // namespace corvane::bluez
