#include "db/commands.hpp"

namespace corvane {

void register_db_commands(Router& router) {
    (void)router;
}

}  // namespace corvane
