#pragma once
// The CW send commands: cw_send, cw_send_seconds, cw_stop_sending, cw_is_sending.

#include "cw/cw_manager.hpp"
#include "router.hpp"
#include "send/sending.hpp"

namespace corvane {

void register_cw_send_commands(Router& router);

// The page-load step of the CW send: stops a running or starting send and
// waits for its thread.
void end_cw_send(CwManager& manager);

SendJobSlot cw_send_slot(CwManager& manager);

}  // namespace corvane
