#pragma once

#include "router.hpp"

namespace corvane {

// The shared listening inputs have no commands of their own.
void register_listen_input_commands(Router& router);

}  // namespace corvane
