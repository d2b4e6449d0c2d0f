#pragma once
// The web-view shell on GTK 3 and WebKitGTK 4.1 (pkg-config: gtk+-3.0,
// webkit2gtk-4.1): one GtkApplication with single instance, the main window,
// the custom schemes, the command bridge and the event queue to the page.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/managed_state.hpp"
#include "window/event_queue.hpp"
#include "window/instance_lock.hpp"
#include "window/main_window.hpp"
#include "window/scheme.hpp"
#include "window/startup.hpp"

typedef struct _GtkApplication GtkApplication;
namespace asio {
class io_context;
}

namespace corvane {

// A facility of the shell; what the page sees of it is its init script.
struct Facility {
    std::string name;
    std::string init_script;
};

class Shell : public AppShell {
  public:
    using Setup = std::function<Result<void>(Shell&)>;

    Shell(std::string app_id, ManagedState& state);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Configuration, in the order start-up gives it; all before run().
    void register_plugin(Facility facility);
    void register_scheme(std::string scheme, SchemeHandler handler);
    void set_setup(Setup setup);
    void set_dispatch(Dispatch dispatch);
    void set_second_instance(SecondLaunch on_second_launch);

    // Builds and runs the application; gives the process's exit code.
    int run(const std::vector<std::string>& args);
    void quit();

    EventSink& events() { return *events_; }
    // What the bundle machinery needs of the shell: reload, visibility, a timer on `io`.
    void provide_bundle_host(asio::io_context& io);
    // The main window, once the setup hook made it.
    MainWindow* main_window() { return window_.get(); }
    // The secret that marks the bridge script's messages (tests check it never leaks).
    const std::string& bridge_token() const { return token_; }
    void show_main_window();

    // AppShell
    Result<std::filesystem::path> app_local_data_folder() override;
    ManagedState& state() override { return state_; }
    Result<void> create_main_window(MainWindowSettings settings) override;
    void fit_main_window() override;
    void register_close_handler() override;
    void spawn_bundle_watch(const std::string& bundle_id) override;
    Result<void> while_answering(std::function<Result<void>()> work) override;

  private:
    static int on_command_line(GtkApplication*, void* command_line, Shell* self);
    static void on_shutdown(GtkApplication*, Shell* self);
    int start();
    int take_instance_lock(const std::vector<std::string>& args);
    void deliver(const std::string& script);

    std::string app_id_;
    ManagedState& state_;
    GtkApplication* app_ = nullptr;
    std::vector<Facility> facilities_;
    std::map<std::string, SchemeHandler> schemes_;
    Setup setup_;
    Dispatch dispatch_;
    SecondLaunch second_launch_;
    std::string token_;
    std::shared_ptr<PageEventQueue> events_;  // shared with the threads that emit
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<InstanceLock> lock_;
    bool started_ = false;
    bool show_when_made_ = false;    // a second launch came before the window
    bool waiting_for_lock_ = false;  // before the loop, for the copy that is ending
    int exit_code_ = 0;
};

}  // namespace corvane
