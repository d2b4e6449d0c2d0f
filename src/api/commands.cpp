#include "api/commands.hpp"

namespace corvane {

void register_api_commands(Router& router) {
    (void)router;
}

}  // namespace corvane
