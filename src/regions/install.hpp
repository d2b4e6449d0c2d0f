#pragma once
// The offline map regions in the program: their commands, their manager at
// start-up and the "asset" scheme that serves their files to the map.

#include "router.hpp"
#include "window/run_app.hpp"

namespace corvane {

void register_regions_commands(Router& router);

// Files the RegionManager at start-up and answers the "asset" scheme.
void install_regions(RunHooks& hooks);

}  // namespace corvane
