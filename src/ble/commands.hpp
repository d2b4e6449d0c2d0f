/*
 * Declares the entry that adds the Bluetooth LE commands to a router.
 */
#pragma once

#include "router_fwd.hpp"

namespace corvane {

void register_ble_commands(Router& router);

}  // namespace corvane
