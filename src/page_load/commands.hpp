#pragma once

#include "router.hpp"

namespace corvane {

// The page-load cleanup has no commands of its own.
void register_page_load_commands(Router& router);

}  // namespace corvane
