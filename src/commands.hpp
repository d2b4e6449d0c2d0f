#pragma once

#include "router_fwd.hpp"

namespace corvane {

// Adds every command whose body the host has to the router's table.
void register_commands(Router& router);

}  // namespace corvane
