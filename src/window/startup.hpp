#pragma once
// The setup hook: everything start-up does once the shell's event loop runs,
// before the page can call anything. It reaches the shell through AppShell
// and the other areas' managers through StartupSeams.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/managed_state.hpp"
#include "core/result.hpp"
#include "update/served_bundle.hpp"
#include "window/desktop_info.hpp"
#include "window/main_window.hpp"

namespace corvane {

struct StartFolders {
    std::filesystem::path app;      // the app local data folder
    std::filesystem::path update;   // app/update
    std::filesystem::path bundles;  // app/update/bundles
    std::filesystem::path regions;  // app/basemaps
};

// What the setup hook asks of the shell.
class AppShell {
  public:
    virtual ~AppShell() = default;
    virtual Result<std::filesystem::path> app_local_data_folder() = 0;
    virtual ManagedState& state() = 0;
    virtual Result<void> create_main_window(MainWindowSettings settings) = 0;
    virtual void fit_main_window() = 0;
    virtual void register_close_handler() = 0;
    virtual Result<void> build_tray() = 0;
    virtual void spawn_bundle_watch(const std::string& bundle_id) = 0;
};

// The database key, `state.db` with its kv table, and the pairs read at start.
struct OpenedState {
    KvPairs pairs;
    std::string key_store = "secret-service";
    // Registers KvStore, then DbManager.
    std::function<void(ManagedState&)> register_store = [](ManagedState&) {};
};

// The other areas' parts of start-up. Each default does what start-up does
// while that area has nothing to offer.
struct StartupSeams {
    std::function<Result<OpenedState>(const StartFolders&)> open_state =
        [](const StartFolders&) -> Result<OpenedState> { return OpenedState{}; };
    // TcpManager, ApiClient, SerialManager, BleManager, ModemRegistry.
    std::function<void(ManagedState&)> register_links = [](ManagedState&) {};
    // ListenInputs, then SstvManager and CwManager.
    std::function<void(ManagedState&, const StartFolders&)> register_radio =
        [](ManagedState&, const StartFolders&) {};
    std::function<void(ManagedState&, const StartFolders&)> register_regions =
        [](ManagedState&, const StartFolders&) {};
    // Reads the pairs afresh for every served page.
    std::function<Result<KvPairs>(const ManagedState&)> load_kv =
        [](const ManagedState&) -> Result<KvPairs> { return KvPairs{}; };
    std::function<PageLoadHandler(const ManagedState&, const std::filesystem::path& update)>
        page_load =
            [](const ManagedState&, const std::filesystem::path&) { return PageLoadHandler{}; };
    // No window is ever created; this decides what happens to the link.
    std::function<NewWindowHandler(const ManagedState&)> new_window = [](const ManagedState&) {
        return NewWindowHandler{};
    };
    // The tray, made right after the main window; a failure stops start-up.
    std::function<Result<void>(AppShell&)> build_tray = [](AppShell& shell) {
        return shell.build_tray();
    };
};

// Creates the app data folder (and its parents) or takes the one there, and
// makes it the user's alone (0700): it holds the user's private data. The
// errno of a failure, or 0.
int create_private_folder(const std::filesystem::path& folder);

// True when one argument, the program path included, is exactly "--autostart".
bool has_autostart_arg(const std::vector<std::string>& args);

Result<void> setup_app(AppShell& shell, std::shared_ptr<ServedBundle> served,
                       const StartupSeams& seams, const std::vector<std::string>& args);

}  // namespace corvane
