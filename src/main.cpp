#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "area.hpp"
#include "build_info.hpp"
#include "core/malloc_arenas.hpp"
#include "core/os_error.hpp"
#include "core/thread_util.hpp"
#include "update/installer_updater.hpp"
#include "window/run_app.hpp"

namespace corvane {
namespace {

constexpr char kUsage[] =
    "Usage: corvane [--autostart | --host-fingerprint | --version | -h | --help]\n"
    "\n"
    "Corvane Desktop, the native host of the Corvane amateur-radio APRS web app.\n"
    "Without an argument it opens its window, or brings forward the window of\n"
    "the copy that already runs. Any other argument is ignored.\n"
    "\n"
    "  --autostart          start as at login: the window waits in the tray, or\n"
    "                       minimised where the desktop shows no tray\n"
    "  --host-fingerprint   print the host's interface fingerprint and exit\n"
    "  --version            print the version and the installer kind and exit\n"
    "  -h, --help           print this text and exit\n";

// Written under the standard-output lock; a closed output is a failure, not silence.
int print_out(const std::string& line) {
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
    corvane::bound_malloc_arenas();
    // Launch flags are whole arguments compared byte for byte, the program path included.
    std::vector<std::string> args(argv, argv + argc);
    for (const auto& a : args)
        if (a == "--host-fingerprint")
            return corvane::print_out(std::string(corvane::kHostFingerprint) + "\n");
    // Answered here, without a window and without asking a running copy.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--version")
            return corvane::print_out(fmt::format("{} {}, installer kind {}\n",
                                                  corvane::kProductName, corvane::kVersion,
                                                  corvane::running_installer_kind()));
        if (args[i] == "--help" || args[i] == "-h") return corvane::print_out(corvane::kUsage);
    }
    // Anything else is ignored, as a launcher's file or URL is: the launch
    // still opens the window or brings the running one forward.
    std::vector<std::string> kept = {args.empty() ? std::string() : args[0]};
    std::vector<std::string> ignored;
    for (size_t i = 1; i < args.size(); ++i)
        (args[i] == "--autostart" ? kept : ignored).push_back(args[i]);
    if (!ignored.empty())
        fmt::print(stderr, "corvane: ignoring {}: \"{}\"\n",
                   ignored.size() == 1 ? "an unknown argument" : "unknown arguments",
                   fmt::join(ignored, "\" \""));
    corvane::ignore_sigpipe();
    const corvane::Host host = corvane::installed_host();
    return corvane::run_app(kept, host);
}
