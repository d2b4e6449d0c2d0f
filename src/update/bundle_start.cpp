#include "update/bundle_start.hpp"

namespace corvane {

Result<UpdaterConfig> read_updater_config() {
    return UpdaterConfig{};
}

void decide_held_install_at_start(const std::filesystem::path&, const std::string&) {}

std::optional<std::string> select_bundle_at_start(BundleManager& manager) {
    std::lock_guard lock(manager.state_lock);
    return std::nullopt;
}

}  // namespace corvane
