#pragma once

#include "router_fwd.hpp"

namespace corvane {

// api_fetch: the HTTP relay (its state `api` is the ApiClient).
void register_api_commands(Router& router);

}  // namespace corvane
