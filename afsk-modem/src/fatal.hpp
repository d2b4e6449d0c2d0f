#pragma once
// Programming errors: states the fixed tables and sizes cannot reach.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace afsk::detail {

[[noreturn]] inline void programming_error(const std::string& message) {
    std::fprintf(stderr, "afsk-modem: %s\n", message.c_str());
    std::abort();
}

}  // namespace afsk::detail
