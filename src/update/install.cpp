#include "update/install.hpp"

#include "update/bundle_manager.hpp"
#include "update/commands.hpp"
#include "update/update_manager.hpp"

namespace corvane {

void install_update_area(Host& host) {
    host.add_commands([](Router& router) { register_update_commands(router); });
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        c.state.manage(std::make_shared<UpdateManager>(c.folders.update));
        return ok();
    });
    // A check or download on the blocking pool, of a bundle or an installer,
    // must not hold up the quit.
    host.add_shutdown_step([](ManagedState& state) {
        if (auto bundles = state.get<BundleManager>()) bundles->stopping = true;
        if (auto updates = state.get<UpdateManager>()) updates->stopping = true;
    });
}

}  // namespace corvane
