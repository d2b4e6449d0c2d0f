/*
 * Declares the call that adds the update commands to a router.
 */
#pragma once

#include "router_fwd.hpp"

namespace corvane {

void register_update_commands(Router& router);

}  // namespace corvane
