#pragma once

#include "router.hpp"

namespace corvane {

void register_update_commands(Router& router);

}  // namespace corvane
