#pragma once
// How an area joins the host. Each area folder has an install.cpp with one
// `void install_<area>_area(Host&)` that hands the host its command rows, its
// start-up steps (which register its managed objects), its page-load closer,
// its shutdown step, and any URI scheme or new-window rule it owns. The
// program installs the areas in the order of CORVANE_HOST_AREAS
// (src/CMakeLists.txt), which is the start-up order; shutdown runs the
// other way round.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <corvane/result.hpp>
#include "core/managed_state.hpp"
#include "core/scheme_types.hpp"

namespace corvane {

class Router;

struct StartFolders {
    std::filesystem::path app;      // the app local data folder
    std::filesystem::path update;   // app/update
    std::filesystem::path bundles;  // app/update/bundles
    std::filesystem::path regions;  // app/basemaps
};

// The key-value pairs as DesktopInfo shows them, in the store's order.
using KvPairs = std::vector<std::pair<std::string, std::string>>;

// What start-up hands each step. The step that opens the stored state fills
// the pairs, the key store and the reader used for every served page.
struct StartContext {
    StartContext(ManagedState& s, const StartFolders& f) : state(s), folders(f) {}
    ManagedState& state;
    const StartFolders& folders;
    KvPairs pairs;
    std::string key_store = "secret-service";
    std::function<Result<KvPairs>(const ManagedState&)> load_kv =
        [](const ManagedState&) -> Result<KvPairs> { return KvPairs{}; };
    // The downloaded bundle on probation whose health the window watches once it is open.
    std::optional<std::string> bundle_watch;
};

enum class StartStage {
    BeforeState,  // what the stored state waits for: the held installer, the bundle to serve
    OpenState,    // before any area's managed object; a failure stops start-up
    Register,     // the managed objects, area by area
    AfterWindow,  // once the main window exists; a failure stops start-up
};

enum class PageLoadStage {
    StopWork,    // sends, playback and listening end before anything is closed
    CloseLinks,  // what the page opened; all of these run, or none
};

struct PageLoadCloser {
    PageLoadStage stage = PageLoadStage::CloseLinks;
    // Whether the closer's managed object is registered. Links are closed
    // only when every CloseLinks closer is ready.
    std::function<bool(const ManagedState&)> ready = [](const ManagedState&) { return true; };
    // Closes; gives the journal note's items for what it closed, in order.
    std::function<std::vector<std::string>(const ManagedState&)> close;
};

// The CloseLinks closer of an area's managed object T: ready once T is
// registered; `close(T&)` closes the links and gives the note's items.
template <class T, class Close>
PageLoadCloser links_closer(Close close) {
    PageLoadCloser closer;
    closer.ready = [](const ManagedState& s) { return s.get<T>() != nullptr; };
    closer.close = [close](const ManagedState& s) { return close(*s.get<T>()); };
    return closer;
}

// "1 TCP socket" for one, "3 TCP sockets" for three: `one` and `many` texts.
std::string counted_item(size_t n, const char* one, const char* many);

class Host {
  public:
    using Commands = std::function<void(Router&)>;
    using StartStep = std::function<Result<void>(StartContext&)>;
    using ShutdownStep = std::function<void(ManagedState&)>;
    using SchemeFactory = std::function<SchemeHandler(const ManagedState&)>;
    using LinkHandler = std::function<void(const std::string& url)>;
    using NewWindowFactory = std::function<LinkHandler(const ManagedState&)>;

    // What an area's install function adds.
    void add_commands(Commands rows);
    // Commands of the shell's own facilities: callable, but not in the interface manifest.
    void add_facility_commands(Commands rows);
    void add_start_step(StartStage stage, StartStep step);
    void add_page_load_closer(PageLoadCloser closer);
    void add_shutdown_step(ShutdownStep step);
    void add_scheme(std::string name, SchemeFactory factory);
    // Where a link the page opens in a new window goes; the last one set holds.
    void set_new_window(NewWindowFactory factory);

    // What the host runs.
    void register_commands(Router& router) const;
    void register_facility_commands(Router& router) const;
    // Every step of one stage in install order; the first failure stops.
    Result<void> start(StartStage stage, StartContext& context) const;
    // Stops the work, then closes the links when every closer is ready; the
    // note's items in order.
    std::vector<std::string> close_for_page_load(const ManagedState& state) const;
    // Every shutdown step, the last installed first.
    void shut_down(ManagedState& state) const;
    const std::vector<std::pair<std::string, SchemeFactory>>& schemes() const { return schemes_; }
    LinkHandler new_window(const ManagedState& state) const;

  private:
    std::vector<Commands> commands_;
    std::vector<Commands> facility_commands_;
    std::vector<std::pair<StartStage, StartStep>> start_steps_;
    std::vector<PageLoadCloser> closers_;
    std::vector<ShutdownStep> shutdown_steps_;
    std::vector<std::pair<std::string, SchemeFactory>> schemes_;
    NewWindowFactory new_window_;
};

using AreaInstall = void (*)(Host&);

// Every area of this build, in start-up order, and a host with them all
// installed; generated from CORVANE_HOST_AREAS into corvane_host.
const std::vector<AreaInstall>& host_areas();
Host installed_host();

}  // namespace corvane
