/*
 * Declares the one function that puts the TCP commands on a Router.
 */
#pragma once

#include "router_fwd.hpp"

namespace corvane {

void register_tcp_commands(Router& router);

}  // namespace corvane
