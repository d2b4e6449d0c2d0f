#pragma once
// The SSTV commands of sending, pictures to send, the sound export, saving
// to the user's folders and playback.

#include "router_fwd.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

void register_sstv_send_commands(Router& router);

}  // namespace corvane
