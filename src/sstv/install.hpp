#pragma once

#include "area.hpp"

namespace corvane {

// SSTV in the host: its commands, its manager at start (on the shared
// listening inputs), the sstv:// scheme, its page-load step and its stop at quit.
void install_sstv_area(Host& host);

}  // namespace corvane
