#include <fmt/format.h>

#include <cstring>

#include "build_info.hpp"
#include "core/thread_util.hpp"

namespace {

// Launch flags are whole arguments compared byte for byte, the program path included.
bool has_arg(int argc, char** argv, const char* flag) {
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (has_arg(argc, argv, "--host-fingerprint")) {
        fmt::print("{}\n", corvane::kHostFingerprint);
        return 0;
    }
    corvane::ignore_sigpipe();
    fmt::print(stderr, "window: this build has no window yet; only --host-fingerprint works\n");
    return 0;
}
