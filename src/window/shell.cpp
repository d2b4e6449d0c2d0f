#include "window/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>

#include <asio/steady_timer.hpp>
#include "build_info.hpp"
#include "core/app_folder.hpp"
#include "core/glib_owned.hpp"

#include "core/thread_util.hpp"
#include "core/worker.hpp"
#include "update/bundle_host.hpp"
#include "update/bundle_select.hpp"
#include "window/bridge_protocol.hpp"
#include "window/scripts.hpp"

extern "C" void corvane_icon_register_resource(void);

namespace corvane {

namespace {

std::vector<std::string> command_line_args(GApplicationCommandLine* command_line) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    return args;
}

std::string current_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Started from a menu or at login, standard error reaches nobody: the journal
// and a dialog say why the program did not start.
void note_in_journal(const std::string& line) {
    if (g_log_writer_is_journald(STDERR_FILENO)) return;  // standard error goes there already
    const GLogField fields[] = {
        {"MESSAGE", line.c_str(), -1},
        {"PRIORITY", "3", -1},
        {"SYSLOG_IDENTIFIER", "corvane", -1},
    };
    g_log_writer_journald(G_LOG_LEVEL_CRITICAL, fields, G_N_ELEMENTS(fields), nullptr);
}

void show_failure_dialog(const std::string& why) {
    if (isatty(STDERR_FILENO) || !gdk_display_get_default()) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "Corvane could not start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", why.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Corvane");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// How long a launch waits for an instance that is ending: well past the
// bound of its quit.
constexpr auto kEndingWait = std::chrono::seconds(30);

gboolean on_quit_signal(gpointer data) {
    static_cast<Shell*>(data)->quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

Shell::Shell(std::string app_id, ManagedState& state)
    : app_id_(std::move(app_id)), state_(state), token_(make_bridge_token()) {
    events_ = std::make_shared<PageEventQueue>(
        [](std::function<void()> fn) {
            using Fn = std::function<void()>;
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                [](gpointer p) -> gboolean {
                    try {
                        (*static_cast<Fn*>(p))();
                    } catch (...) {
                        note_caught("a page event's delivery failed");
                    }
                    return G_SOURCE_REMOVE;
                },
                new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
        },
        [this](const std::string& script) { deliver(script); });
}

Shell::~Shell() {
    events_->close();
    window_.reset();
    lock_.reset();
    if (app_) g_object_unref(app_);
    // A thread that still holds a share of the closed queue drops its events
    // there; the last share frees it.
    events_.reset();
}

void Shell::register_plugin(Facility facility) {
    facilities_.push_back(std::move(facility));
}

void Shell::register_scheme(std::string scheme, SchemeHandler handler) {
    schemes_[std::move(scheme)] = std::move(handler);
}

void Shell::set_setup(Setup setup) {
    setup_ = std::move(setup);
}

void Shell::set_dispatch(Dispatch dispatch) {
    dispatch_ = std::move(dispatch);
}

void Shell::set_second_instance(SecondLaunch on_second_launch) {
    second_launch_ = std::move(on_second_launch);
}

int Shell::run(const std::vector<std::string>& args) {
    app_ = gtk_application_new(app_id_.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(on_shutdown), this);
    GErrorPtr error;
    if (!g_application_register(G_APPLICATION(app_), nullptr, out_arg(error))) {
        fmt::print(stderr, "error while running the Corvane desktop application: {}\n",
                   error ? error->message : "unknown failure");
        return 101;
    }
    // This is the one instance on the bus, or there is no bus (then
    // GApplication is silently not single-instance): the lock decides.
    if (!g_application_get_is_remote(G_APPLICATION(app_))) {
        if (int code = take_instance_lock(args); code >= 0) return code;
    }
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size()), argv.data());
    return started_ ? exit_code_ : status;
}

// -1: this is the one instance; otherwise the exit code of a second launch.
int Shell::take_instance_lock(const std::vector<std::string>& args) {
    auto app_folder = app_local_data_folder();
    if (!app_folder) return -1;  // start-up stops on it with its text
    const auto& folder = *app_folder;
    InstanceLock::Role role;
    lock_ = InstanceLock::acquire(folder, role);
    if (role == InstanceLock::Role::Secondary) {
        const std::string cwd = current_folder();
        if (InstanceLock::forward(folder, args, cwd)) return 0;
        // The holder takes no launches: it is ending (over the bus, it has
        // given up its name already). This one starts once it has ended. The
        // loop turns meanwhile, as a launch that comes over the bus now waits
        // for this one's answer; without a bus, a launch that waited too hands
        // over to the one that takes the lock.
        fmt::print(stderr, "window: waiting for the Corvane that is ending\n");
        bool handed_over = false;
        std::unique_ptr<InstanceLock> taken;
        waiting_for_lock_ = true;
        (void)while_answering([&]() -> Result<void> {
            taken = InstanceLock::acquire_waiting(
                folder, std::chrono::steady_clock::now() + kEndingWait,
                [&] { return handed_over = InstanceLock::forward(folder, args, cwd); });
            return ok();
        });
        waiting_for_lock_ = false;
        if (handed_over) return 0;
        if (!taken) {
            const std::string why = fmt::format(
                "the Corvane that was ending did not end within {} s", kEndingWait.count());
            const std::string line = "window: " + why;
            fmt::print(stderr, "{}\n", line);
            note_in_journal(line);
            show_failure_dialog(why);
            return 1;
        }
        lock_ = std::move(taken);
    }
    if (lock_)
        lock_->listen([this](std::vector<std::string> a, std::string cwd) {
            if (second_launch_) second_launch_(std::move(a), std::move(cwd));
        });
    return -1;
}

// The loop has ended: a launch from now on finds nobody to hand over to, and
// waits for the lock, which goes with the shell once everything else is
// down. The bus name is given up here and now, not by a message sent later.
void Shell::on_shutdown(GtkApplication* app, Shell* self) {
    if (self->lock_) self->lock_->stop_listening();
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
    if (!bus) return;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", g_application_get_application_id(G_APPLICATION(app))), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
}

int Shell::on_command_line(GtkApplication*, void* command_line, Shell* self) {
    auto* cl = static_cast<GApplicationCommandLine*>(command_line);
    if (!self->started_ && !self->waiting_for_lock_) return self->start();
    const char* cwd = g_application_command_line_get_cwd(cl);
    try {
        if (self->second_launch_) self->second_launch_(command_line_args(cl), cwd ? cwd : "");
    } catch (...) {
        // A second launch never harms the running instance.
        note_caught("a second launch's arguments were not handled");
    }
    return 0;
}

int Shell::start() {
    started_ = true;
    // The installed icon theme holds the icon; the copy built in serves a run
    // from the build folder.
    corvane_icon_register_resource();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(),
                                     "/com/halvorn/corvane/desktop/icons");
    gtk_window_set_default_icon_name(kIdentifier);
    register_schemes(webkit_web_context_get_default(), schemes_);
    Result<void> result = ok();
    try {
        if (setup_) result = setup_(*this);
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    if (!result) {
        const std::string line = fmt::format("Failed to setup app: {}", result.error());
        fmt::print(stderr, "{}\n", line);
        window_.reset();
        note_in_journal(line);
        show_failure_dialog(in_words(result.error()));
        exit_code_ = 1;
        quit();
        return exit_code_;
    }
    // A second launch that came while start-up ran is answered now.
    if (std::exchange(show_when_made_, false)) show_main_window();
    g_application_hold(G_APPLICATION(app_));  // the process outlives a hidden window
    g_unix_signal_add(SIGINT, on_quit_signal, this);
    g_unix_signal_add(SIGTERM, on_quit_signal, this);
    return 0;
}

void Shell::quit() {
    if (app_) g_application_quit(G_APPLICATION(app_));
}

void Shell::show_main_window() {
    if (window_)
        window_->show();
    else
        show_when_made_ = true;
}

void Shell::deliver(const std::string& script) {
    if (window_) window_->evaluate(script);
}

Result<std::filesystem::path> Shell::app_local_data_folder() {
    return app_data_folder_for(app_id_);
}

Result<void> Shell::create_main_window(MainWindowSettings settings) {
    PageScripts scripts;
    scripts.bridge = ipc_shim_script(token_);
    for (const auto& f : facilities_)
        if (!f.init_script.empty()) scripts.facilities.push_back(f.init_script);
    window_ = std::make_unique<MainWindow>(app_, std::move(settings), scripts, &token_, &dispatch_);
    return ok();
}

void Shell::fit_main_window() {
    if (window_) window_->fit_to_work_area();
}

void Shell::register_close_handler() {
    if (window_) window_->hide_on_close();
}

void Shell::provide_bundle_host(asio::io_context& io) {
    auto host = std::make_shared<BundleHost>();
    host->reload_main_window = [this] {
        // Posted: the watch calls this from a runtime thread.
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Shell*>(data);
                if (self->window_) self->window_->reload();
                return G_SOURCE_REMOVE;
            },
            this);
    };
    host->window_hidden = [this] { return !window_ || window_->hidden(); };
    host->after = [&io](std::chrono::steady_clock::duration delay, std::function<void()> fn) {
        auto timer = std::make_shared<asio::steady_timer>(io, delay);
        timer->async_wait([timer, fn = std::move(fn)](const asio::error_code& ec) {
            if (!ec) fn();
        });
    };
    state_.manage(host);
}

// The work runs on its own thread while this one turns the main loop, so
// that a second launch is answered (within D-Bus's time) rather than left
// waiting on the keyring's prompt.
Result<void> Shell::while_answering(std::function<Result<void>()> work) {
    std::atomic<bool> done{false};
    Result<void> result = ok();
    Worker thread;
    auto started = thread.start("start-up", [&] {
        try {
            result = work();
        } catch (...) {
            result = fail(caught_text());
        }
        done.store(true);
        g_main_context_wakeup(nullptr);
    });
    if (!started) return work();
    while (!done.load())
        g_main_context_iteration(nullptr, TRUE);
    thread.stop();
    return result;
}

void Shell::spawn_bundle_watch(const std::string& bundle_id) {
    auto manager = state_.get<BundleManager>();
    auto host = state_.get<BundleHost>();
    if (manager && host) corvane::spawn_bundle_watch(manager, *host, bundle_id);
}

}  // namespace corvane
