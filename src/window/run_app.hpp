#pragma once
// Building and running the application: the shell's configuration, its
// facilities in order, the schemes, the router and the asset provider.

#include <functional>
#include <string>
#include <vector>

#include "area.hpp"

namespace corvane {

// Runs until the application quits; gives the process's exit code.
// Installs nothing itself: `host` holds every area of the build.
int run_app(const std::vector<std::string>& args, const Host& host);

}  // namespace corvane
