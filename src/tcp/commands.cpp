#include "tcp/commands.hpp"

namespace corvane {

void register_tcp_commands(Router& router) {
    (void)router;
}

}  // namespace corvane
