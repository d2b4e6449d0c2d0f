#pragma once
// The offline map regions in the program: their commands, their manager at
// start-up and the "asset" scheme that serves their files to the map.

#include "area.hpp"
#include "router_fwd.hpp"

namespace corvane {

void register_regions_commands(Router& router);

// Its commands, the RegionManager at start-up and the "asset" scheme.
void install_regions_area(Host& host);

}  // namespace corvane
