#pragma once

#include "router_fwd.hpp"

namespace corvane {

// modem_start, modem_write, modem_stop, modem_stats, modem_capture.
void register_modem_commands(Router& router);

}  // namespace corvane
