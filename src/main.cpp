#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "commands.hpp"
#include "core/os_error.hpp"
#include "core/thread_util.hpp"
#include "update/journal.hpp"
#include "window/run_app.hpp"

// Areas that are part of this build (see src/CMakeLists.txt).
#ifdef CORVANE_HAS_DB
#include "db/state_store.hpp"
#endif
#ifdef CORVANE_HAS_TCP
#include "tcp/tcp_manager.hpp"
#endif
#ifdef CORVANE_HAS_API
#include "api/api_client.hpp"
#endif
#ifdef CORVANE_HAS_SERIAL
#include "serial/serial_link.hpp"
#endif
#ifdef CORVANE_HAS_GARMIN
#include "garmin/link.hpp"
#endif
#ifdef CORVANE_HAS_BLE
#include "ble/ble_manager.hpp"
#endif
#ifdef CORVANE_HAS_PAGE_LOAD
#include "page_load/page_load.hpp"
#endif
#ifdef CORVANE_HAS_DESKTOP
#include "desktop/commands.hpp"
#include "desktop/external_links.hpp"
#include "desktop/tray_indicator.hpp"
#endif
#ifdef CORVANE_HAS_REGIONS
#include "regions/install.hpp"
#endif
#ifdef CORVANE_HAS_MODEM
#include <cstdlib>

#include "modem/modem.hpp"
#include "window/shell_config.hpp"
#endif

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

#ifdef CORVANE_HAS_DB
KvPairs pairs_of(const KvMap& map) {
    return KvPairs(map.begin(), map.end());
}

Result<OpenedState> open_state(const StartFolders& folders) {
    auto opened = open_state_store(folders.app);
    if (!opened) return std::move(opened).take_error();
    OpenedState out;
    out.pairs = pairs_of(opened->pairs);
    out.key_store = opened->key_store;
    out.register_store = [store = opened->store, manager = opened->manager](ManagedState& s) {
        s.manage(store);
        s.manage(manager);
    };
    return out;
}

Result<KvPairs> read_kv(const ManagedState& state) {
    auto store = state.get<KvStore>();
    if (!store) return fail("the key-value store is not open");
    auto pairs = load_kv(*store);
    if (!pairs) return std::move(pairs).take_error();
    return pairs_of(*pairs);
}
#endif

#ifdef CORVANE_HAS_MODEM
// The app local data folder as the shell makes it: the user's data folder
// (XDG_DATA_HOME, else ~/.local/share) joined with the app identifier.
Result<std::filesystem::path> app_local_data_folder() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local" / "share";
    else
        return fail("unable to determine the app local data folder");
    // The identifier is compiled in: read the configuration once.
    static const Result<std::string> identifier = []() -> Result<std::string> {
        auto config = build_shell_config();
        if (!config) return std::move(config).take_error();
        return config->identifier;
    }();
    if (!identifier) return fail(identifier.error());
    return base / *identifier;
}

void register_modems(ManagedState& state) {
    auto registry = std::make_shared<ModemRegistry>();
    auto deps = std::make_shared<ModemDeps>(system_modem_deps());
    deps->data_folder = app_local_data_folder;
    registry->deps = std::move(deps);
    state.manage(registry);
#ifdef CORVANE_HAS_PAGE_LOAD
    auto seams = state.get<PageLoadSeams>();
    if (!seams) {
        seams = std::make_shared<PageLoadSeams>();
        state.manage(seams);
    }
    seams->modems_registered = [&state] { return state.get<ModemRegistry>() != nullptr; };
    seams->stop_modems = [&state]() -> size_t {
        auto modems = state.get<ModemRegistry>();
        return modems ? stop_modems_for_page_load(*modems) : 0;
    };
#endif
}
#endif

void register_links([[maybe_unused]] ManagedState& state) {
#ifdef CORVANE_HAS_TCP
    state.manage(std::make_shared<TcpManager>());
#endif
#ifdef CORVANE_HAS_API
    state.manage(new_api_client());
#endif
#ifdef CORVANE_HAS_SERIAL
    state.manage(std::make_shared<SerialManager>());
#endif
#ifdef CORVANE_HAS_BLE
    // Bluetooth LE links and scans outlive page loads: the cleanup never sees them.
    state.manage(std::make_shared<BleManager>());
#endif
#ifdef CORVANE_HAS_GARMIN
    // Garmin links outlive page loads: the cleanup never sees this registry.
    state.manage(std::make_shared<garmin::GarminRegistry>());
#endif
#ifdef CORVANE_HAS_MODEM
    register_modems(state);
#endif
}

#ifdef CORVANE_HAS_PAGE_LOAD
PageLoadHandler page_load(const ManagedState& state, const std::filesystem::path& update) {
    return [&state, update](PageLoadEvent event, const std::string& url) {
        auto kind =
            event == PageLoadEvent::Started ? PageLoadKind::Started : PageLoadKind::Finished;
        on_page_load(state, kind, url,
                     [update](const std::string& text) { journal_note(update, text); });
    };
}
#endif

#ifdef CORVANE_HAS_DESKTOP
// The routed commands, then the shell's own facilities the page may call.
void register_all_commands(Router& router) {
    register_commands(router);
    register_desktop_facility_commands(router);
}

// The web view never opens a second window: links leave for the system's handler.
NewWindowHandler new_window(const ManagedState&) {
    auto links = std::make_shared<ExternalLinks>(system_desktop_platform()->open_uri);
    return [links](const std::string& url) { links->on_new_window(url); };
}
#endif

RunHooks hooks() {
    RunHooks h;
    h.register_commands = register_commands;
#ifdef CORVANE_HAS_DESKTOP
    h.register_commands = register_all_commands;
    h.startup.new_window = new_window;
    h.startup.build_tray = [](AppShell&) { return build_main_tray(system_desktop_platform()); };
#endif
#ifdef CORVANE_HAS_DB
    h.startup.open_state = open_state;
    h.startup.load_kv = read_kv;
#endif
    h.startup.register_links = register_links;
#ifdef CORVANE_HAS_PAGE_LOAD
    h.startup.page_load = page_load;
#endif
#ifdef CORVANE_HAS_REGIONS
    install_regions(h);
#endif
    return h;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    // Launch flags are whole arguments compared byte for byte, the program path included.
    std::vector<std::string> args(argv, argv + argc);
    for (const auto& a : args)
        if (a == "--host-fingerprint") return corvane::print_fingerprint();
    corvane::ignore_sigpipe();
    return corvane::run_app(args, corvane::hooks());
}
