// BlueZ over GDBus: the bus with its object manager (bluez_bus), adapters
// (bluez_adapter) and devices (bluez_device). The bus is opened on first use
// and kept while any adapter or device holds it.

#include "ble/bluez_backend.hpp"

#include <mutex>

#include "ble/bluez_adapter.hpp"
#include "ble/bluez_bus.hpp"

namespace corvane {

namespace {

class BluezBackend : public BleBackend {
  public:
    Result<std::vector<std::shared_ptr<BleAdapter>>> adapters() override {
        std::lock_guard lock(mu_);
        if (!bus_) {
            auto bus = bluez::Bus::open();
            if (!bus) return std::move(bus).take_error();
            bus_ = std::move(bus).value();
        }
        CORVANE_TRY_VOID(bus_->settle());
        auto paths = bus_->read(
            [](const bluez::Objects& objects) { return objects.with(bluez::kAdapterIface); });
        std::vector<std::shared_ptr<BleAdapter>> out;
        for (auto& p : paths)
            out.push_back(bluez::make_adapter(bus_, std::move(p)));
        return out;
    }

  private:
    std::mutex mu_;
    std::shared_ptr<bluez::Bus> bus_;
};

}  // namespace

std::shared_ptr<BleBackend> make_bluez_backend() {
    return std::make_shared<BluezBackend>();
}

}  // namespace corvane
