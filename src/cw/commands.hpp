#pragma once

#include "router_fwd.hpp"

namespace corvane {

// cw_start, cw_stop and cw_stats.
void register_cw_commands(Router& router);

}  // namespace corvane
