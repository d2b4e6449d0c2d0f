// Prints the memory a start takes for a large key-value store: the pairs read
// from state.db and the DesktopInfo script made of them, as the setup hook
// does, against the bytes the page stored. The store is filled by one run of
// this program; a second run (a fresh process) starts on it and reports its
// peak memory.
//
// Usage: kv_start_bench [megabytes]
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "db/install.hpp"
#include "db/kv_store.hpp"
#include "db/state_store.hpp"
#include "temp_dir.hpp"
#include "update/served_bundle.hpp"
#include "window/desktop_info.hpp"

extern char** environ;

using namespace corvane;

namespace {

long peak_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

[[noreturn]] void give_up(const std::string& why) {
    fmt::print(stderr, "kv_start_bench: {}\n", why);
    std::exit(1);
}

int fill(const std::filesystem::path& app, int megabytes) {
    auto opened = open_state_store(app);
    if (!opened) give_up(opened.error());
    const std::string value((1u << 20) - 16, 'v');
    for (int i = 0; i < megabytes; ++i)
        if (auto set = kv_set(*opened->store, fmt::format("key {}", i), value); !set)
            give_up(set.error());
    return 0;
}

// The start's steps that hold the pairs: the store opened, the pairs handed
// to the context, DesktopInfo built and its script made.
int start(const std::filesystem::path& app, int megabytes) {
    const long before = peak_kb();
    Host host;
    install_db_area(host);
    ManagedState state;
    StartFolders folders{app, app / "update", app / "update" / "bundles", app / "basemaps"};
    StartContext context(state, folders);
    if (auto r = host.start(StartStage::OpenState, context); !r) give_up(r.error());
    if (auto r = host.start(StartStage::Register, context); !r) give_up(r.error());
    ServedBundle served;
    const std::string script = desktop_info_init_script(
        build_desktop_info(DesktopInfoInputs{}, std::exchange(context.pairs, {}), served));
    const long peak = peak_kb() - before;
    fmt::print(
        "start on {} MB of kv values: DesktopInfo script {} MB, peak memory +{} MB ({:.1f} "
        "times the values)\n",
        megabytes, script.size() >> 20, peak >> 10, static_cast<double>(peak) / 1024 / megabytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--start") return start(argv[2], std::atoi(argv[3]));
    const int megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const test::TempDir dir;
    const auto app = dir.path() / "app";
    std::filesystem::create_directories(app);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);  // the key file, no keyring
    fill(app, megabytes);
    std::string self = "/proc/self/exe", flag = "--start", where = app.string(),
                size = std::to_string(megabytes);
    char* args[] = {self.data(), flag.data(), where.data(), size.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) != 0)
        give_up("could not start the measuring run");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
