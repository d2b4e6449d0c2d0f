#pragma once

#include "router.hpp"

namespace corvane {

void register_tcp_commands(Router& router);

}  // namespace corvane
