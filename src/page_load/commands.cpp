/*
 * Adds nothing to the router, so this area's command registration does nothing.
 */
#include "page_load/commands.hpp"

namespace corvane {

void register_page_load_commands(Router&) {}

}  // namespace corvane
