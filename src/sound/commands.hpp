#pragma once

#include "router_fwd.hpp"

namespace corvane {

// modem_devices: the sound inputs and outputs the page can choose from.
void register_sound_commands(Router& router);

}  // namespace corvane
