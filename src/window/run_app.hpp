#pragma once
// Building and running the application: the shell's configuration, its
// facilities in order, the schemes, the router and the asset provider.

#include <functional>
#include <string>
#include <vector>

#include "router.hpp"
#include "window/scheme.hpp"
#include "window/startup.hpp"

namespace corvane {

struct RunHooks {
    // Adds every routed command to the table.
    std::function<void(Router&)> register_commands;
    StartupSeams startup;
    // The "sstv" and "asset" schemes; unset ones are not registered.
    std::function<SchemeHandler(const ManagedState&)> sstv_scheme;
    std::function<SchemeHandler(const ManagedState&)> asset_scheme;
};

// Runs until the application quits; gives the process's exit code.
int run_app(const std::vector<std::string>& args, const RunHooks& hooks);

}  // namespace corvane
