#include "update/install.hpp"

#include <cstdlib>

#include "build_info.hpp"
#include "core/files.hpp"
#include "update/bundle_manager.hpp"
#include "update/bundle_start.hpp"
#include "update/commands.hpp"
#include "update/update_commands.hpp"
#include "update/update_manager.hpp"

namespace corvane {

namespace {

// Only this instance runs and nothing writes yet: a ".part" file of the
// updates (an installer or a bundle being fetched, a record being saved) was
// left by a run that was killed, and is never finished. Then the held
// installer, then the bundle to serve, all before the database.
Result<void> start_bundles(StartContext& c) {
    remove_part_files(c.folders.update);
    remove_part_files(c.folders.bundles);
    if (install_held_at_start(c.folders.update, running_installer_platform())) std::exit(0);
    auto config = read_updater_config();
    if (!config) return std::move(config).take_error();
    auto manager = std::make_shared<BundleManager>();
    manager->bundles_folder = c.folders.bundles;
    manager->update_folder = c.folders.update;
    manager->public_key = config->public_key;
    manager->served = c.state.get<ServedBundle>();
    manager->fingerprint = kHostFingerprint;
    manager->http.user_agent = std::string("CorvaneDesktop/") + kVersion;
    if (auto setup = c.state.get<BundleManagerSetup>()) setup->adjust(*manager);
    c.bundle_watch = select_bundle_at_start(*manager);
    c.state.manage(manager);
    return ok();
}

}  // namespace

void install_update_area(Host& host) {
    host.add_commands([](Router& router) { register_update_commands(router); });
    host.add_start_step(StartStage::BeforeState, start_bundles);
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        c.state.manage(std::make_shared<UpdateManager>(c.folders.update));
        return ok();
    });
    // A check or download on the blocking pool, of a bundle or an installer,
    // must not hold up the quit.
    host.add_shutdown_step([](ManagedState& state) {
        if (auto bundles = state.get<BundleManager>()) bundles->stopping.request_stop();
        if (auto updates = state.get<UpdateManager>()) updates->stopping.request_stop();
    });
}

}  // namespace corvane
