#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "area.hpp"
#include "build_info.hpp"
#include "core/os_error.hpp"
#include "core/thread_util.hpp"
#include "window/run_app.hpp"

namespace corvane {
namespace {

// Written under the standard-output lock; a closed output is a failure, not silence.
int print_fingerprint() {
    std::string line = std::string(kHostFingerprint) + "\n";
    errno = 0;
    size_t written = std::fwrite(line.data(), 1, line.size(), stdout);
    int err = errno;
    if (written == line.size() && std::fflush(stdout) == 0) return 0;
    if (err == 0) err = errno ? errno : EIO;
    std::fprintf(stderr, "failed printing to stdout: %s\n", os_error_text(err).c_str());
    return 101;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    // Launch flags are whole arguments compared byte for byte, the program path included.
    std::vector<std::string> args(argv, argv + argc);
    for (const auto& a : args)
        if (a == "--host-fingerprint") return corvane::print_fingerprint();
    corvane::ignore_sigpipe();
    const corvane::Host host = corvane::installed_host();
    return corvane::run_app(args, host);
}
