#pragma once

#include "router.hpp"

namespace corvane {

// The window adds no commands of its own.
void register_window_commands(Router& router);

}  // namespace corvane
