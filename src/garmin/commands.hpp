#pragma once

#include "router_fwd.hpp"

namespace corvane {

// os_invoke, which serves garmin_list, garmin_open and garmin_close.
void register_garmin_commands(Router& router);

}  // namespace corvane
