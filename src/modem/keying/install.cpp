/*
 * Adds the keying commands, over the system's devices, to the host.
 */
#include "area.hpp"
#include "modem/keying/commands.hpp"

namespace corvane {

void install_keying_area(Host& host) {
    host.add_commands([](Router& router) { register_keying_commands(router); });
}

}  // namespace corvane
