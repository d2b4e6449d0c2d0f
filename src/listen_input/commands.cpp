/*
 * Registers no commands: the router is taken and left unchanged.
 */
#include "listen_input/commands.hpp"

namespace corvane {

void register_listen_input_commands(Router& router) {
    (void)router;
}

}  // namespace corvane
