#pragma once
// The setup hook: everything start-up does once the shell's event loop runs,
// before the page can call anything. It reaches the shell through AppShell
// and the areas through their start-up steps on the Host.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "area.hpp"
#include "core/managed_state.hpp"
#include "update/bundle_manager.hpp"
#include "update/served_bundle.hpp"
#include "window/desktop_info.hpp"
#include "window/main_window.hpp"

namespace corvane {

// What the setup hook asks of the shell.
class AppShell {
  public:
    virtual ~AppShell() = default;
    virtual Result<std::filesystem::path> app_local_data_folder() = 0;
    virtual ManagedState& state() = 0;
    virtual Result<void> create_main_window(MainWindowSettings settings) = 0;
    virtual void fit_main_window() = 0;
    virtual void register_close_handler() = 0;
    virtual void spawn_bundle_watch(const std::string& bundle_id) = 0;
    // Runs `work`, which may wait on the person (the keyring's prompt), while
    // the shell goes on answering a second launch; here, in place.
    virtual Result<void> while_answering(std::function<Result<void>()> work) { return work(); }
};

// Creates the app data folder (and its parents) or takes the one there, and
// makes it the user's alone (0700): it holds the user's private data.
// Failures: "failed to create {}: {}", "{} is not a folder" (left untouched).
Result<void> create_private_folder(const std::filesystem::path& folder);

// True when one argument, the program path included, is exactly "--autostart".
bool has_autostart_arg(const std::vector<std::string>& args);

// A failure text for a person (the start-failure dialog): the system's words
// without the " (os error N)" codes, which standard error and the journal keep.
std::string in_words(const std::string& failure);

Result<void> setup_app(AppShell& shell, std::shared_ptr<ServedBundle> served, const Host& host,
                       const std::vector<std::string>& args);

}  // namespace corvane
