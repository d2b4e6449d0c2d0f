#pragma once

#include "router.hpp"

namespace corvane {

void register_db_commands(Router& router);

}  // namespace corvane
