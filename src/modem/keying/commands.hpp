#pragma once

#include <memory>

#include "router_fwd.hpp"

namespace corvane {

struct KeyingDeps;

// modem_ptt_devices, on the system's HID devices.
void register_keying_commands(Router& router);

// The same over other pieces (tests).
void register_keying_commands(Router& router, std::shared_ptr<const KeyingDeps> deps);

}  // namespace corvane
