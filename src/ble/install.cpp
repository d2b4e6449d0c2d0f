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
}

}  // namespace corvane
