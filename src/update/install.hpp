/*
 * Declares the hook that wires the update area into a host.
 */
#pragma once

#include "area.hpp"

namespace corvane {

void install_update_area(Host& host);

}  // namespace corvane
