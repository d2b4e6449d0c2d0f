#pragma once

#include "area.hpp"

namespace corvane {

// The sound devices in the host: their commands, the shared listening inputs
// at start, and at quit (after SSTV and CW) the inputs closed and their
// threads joined.
void install_sound_area(Host& host);

}  // namespace corvane
