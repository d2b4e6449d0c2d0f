#pragma once

#include "router.hpp"

namespace corvane {

void register_api_commands(Router& router);

}  // namespace corvane
