#pragma once
// What start-up asks of the bundle machinery: the compiled updater settings
// and the choice of the bundle to serve. The held installer is considered
// before this, by install_held_at_start (update_commands.hpp).

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <corvane/result.hpp>
#include "update/bundle_manager.hpp"
#include "update/served_bundle.hpp"

namespace corvane {

// The updater settings compiled into the program.
struct UpdaterConfig {
    std::string public_key;  // minisign public key text
};

Result<UpdaterConfig> read_updater_config();

// Chooses the bundle to serve; gives the id of an unconfirmed downloaded bundle to watch.
std::optional<std::string> select_bundle_at_start(BundleManager& manager);

}  // namespace corvane
