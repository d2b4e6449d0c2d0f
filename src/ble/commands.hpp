#pragma once

#include "router.hpp"

namespace corvane {

void register_ble_commands(Router& router);

}  // namespace corvane
