/*
 * Declares the single function that registers commands on a given Router.
 */
#pragma once

#include "router_fwd.hpp"

namespace corvane {

void register_db_commands(Router& router);

}  // namespace corvane
