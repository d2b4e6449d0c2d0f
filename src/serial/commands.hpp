#pragma once

#include "router_fwd.hpp"

namespace corvane {

// serial_list, serial_open, serial_write, serial_set_signals, serial_close.
void register_serial_commands(Router& router);

}  // namespace corvane
