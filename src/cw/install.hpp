#pragma once

#include "area.hpp"

namespace corvane {

// CW in the host: its commands, its manager at start (on the shared listening
// inputs), its page-load step and its stop at quit.
void install_cw_area(Host& host);

}  // namespace corvane
