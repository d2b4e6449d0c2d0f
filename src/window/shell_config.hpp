#pragma once
// The configuration compiled into the program, built at start on a thread
// with a large stack.

#include <memory>
#include <string>

#include <corvane/result.hpp>
#include "update/bundle_assets.hpp"
#include "update/bundle_start.hpp"

namespace corvane {

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    UpdaterConfig updater;
    std::shared_ptr<const AssetSource> assets;
};

inline constexpr size_t kConfigStackSize = 8 * 1024 * 1024;

// Fails with "unable to create thread with 8MiB stack", or with a line saying
// the configuration panicked when building it threw.
Result<ShellConfig> build_shell_config();

}  // namespace corvane
