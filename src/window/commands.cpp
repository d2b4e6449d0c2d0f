/*
 * Registers nothing: the window adds no commands to the router.
 */
#include "window/commands.hpp"

namespace corvane {

void register_window_commands(Router&) {}

}  // namespace corvane
