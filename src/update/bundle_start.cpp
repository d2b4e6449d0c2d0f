/*
 * Start-up entry points: the compiled-in public key as updater settings, and bundle choice passed
 * to choose_bundle_at_start.
 */
#include "update/bundle_start.hpp"

#include "update/bundle_select.hpp"

namespace corvane {

Result<UpdaterConfig> read_updater_config() {
    return UpdaterConfig{CORVANE_UPDATER_PUBKEY};
}

std::optional<std::string> select_bundle_at_start(BundleManager& manager) {
    return choose_bundle_at_start(manager);
}

}  // namespace corvane
