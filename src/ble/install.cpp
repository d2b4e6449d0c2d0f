#include "area.hpp"
#include "ble/ble_manager.hpp"
#include "ble/commands.hpp"

namespace corvane {

void install_ble_area(Host& host) {
    host.add_commands([](Router& router) { register_ble_commands(router); });
    // Bluetooth LE links and scans outlive page loads: no page-load closer.
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        c.state.manage(std::make_shared<BleManager>());
        return ok();
    });
    // The adapter's event loop ends and notifications stop before the events go.
    host.add_shutdown_step([](ManagedState& s) {
        if (auto manager = s.get<BleManager>()) manager->stop();
    });
}

}  // namespace corvane
