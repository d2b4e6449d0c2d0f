#pragma once
// The SSTV commands of sending, pictures to send, the sound export, saving
// to the user's folders and playback.

#include "router.hpp"
#include "send/sending.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

void register_sstv_send_commands(Router& router);

// The page-load step of the SSTV send: stops a running or starting send and
// waits for its thread.
void end_sstv_send(SstvManager& manager);

// The send-job slot of the manager.
SendJobSlot sstv_send_slot(SstvManager& manager);

}  // namespace corvane
