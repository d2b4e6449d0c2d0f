#pragma once
// The CW send commands: cw_send, cw_send_seconds, cw_stop_sending, cw_is_sending.

#include "cw/cw_manager.hpp"
#include "router_fwd.hpp"

namespace corvane {

void register_cw_send_commands(Router& router);

}  // namespace corvane
