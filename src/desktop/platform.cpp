/*
 * Implements the desktop platform with GTK and GIO, and system_desktop_platform packs these free
 * functions into a DesktopPlatform. The window functions find the main window anew on each call
 * through the default GApplication, so they do nothing while no application window exists.
 * open_file hops to the default main context, where show_dialog builds a native file chooser and
 * on_dialog_response hands the choice to the caller. A heap-allocated DialogJob carries the
 * request and the callback across that hop.
 */
#include "desktop/platform.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

#include "core/glib_owned.hpp"
#include "core/os_error.hpp"

namespace corvane {

namespace {

// The one GtkApplicationWindow is the main window; dialogs are plain windows.
GtkWindow* main_window() {
    GApplication* app = g_application_get_default();
    // Without a GTK application there is no window to find, and the callers treat null as nothing
    // to do.
    if (!app || !GTK_IS_APPLICATION(app)) return nullptr;
    for (GList* w = gtk_application_get_windows(GTK_APPLICATION(app)); w; w = w->next)
        if (GTK_IS_APPLICATION_WINDOW(w->data)) return GTK_WINDOW(w->data);
    return nullptr;
}

void show_main_window() {
    GtkWindow* window = main_window();
    if (!window) return;
    // The window is shown, then deiconified, then presented, so a hidden, a minimised and a
    // covered window all come to the front.
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

void show_main_window_minimised() {
    GtkWindow* window = main_window();
    // Only a hidden window is touched. A window that is already showing keeps its current state.
    if (!window || gtk_widget_get_visible(GTK_WIDGET(window))) return;
    // Before the show, X11 maps it minimised; a Wayland window can only be
    // minimised once it has its surface, which the show gives it.
    gtk_window_iconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_iconify(window);
}

void quit(int code) {
    GApplication* app = g_application_get_default();
    // A zero code asks the application's loop to end. Any other code, or a missing application,
    // exits the process at once, and std::exit flushes stdio first.
    if (app && code == 0) {
        g_application_quit(app);
        return;
    }
    // No event loop to ask: end here, after what stdio still holds.
    std::exit(code);
}

void watch_main_window_close(std::function<bool()> take_over) {
    GtkWindow* window = main_window();
    if (!window) return;
    // take_over is moved to the heap, and the destroy callback frees it when the handler is
    // disconnected. Returning TRUE from delete-event stops the default handling, so the window is
    // kept whenever take_over returns true.
    g_signal_connect_data(
        window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            return (*static_cast<std::function<bool()>*>(data))() ? TRUE : FALSE;
        }),
        new std::function<bool()>(std::move(take_over)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<bool()>*>(data); },
        GConnectFlags(0));
}

Result<void> open_uri(const std::string& uri) {
    GErrorPtr error;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, out_arg(error))) return ok();
    return fail(error ? error->message : "unknown failure");
}

struct DialogJob {
    FileOpenRequest request;
    FileChosen done;
};

void on_dialog_response(GtkNativeDialog* dialog, int response, gpointer data) {
    // Ownership of both the job and the dialog's reference is taken at once, so both are released
    // on every path out.
    std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
    GObjectPtr<GtkNativeDialog> owned(dialog);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (name) chosen = name.get();
    }
    // The dialog is dropped before done runs.
    owned.reset();
    job->done(std::move(chosen));
}

gboolean show_dialog(gpointer data) {
    auto* job = static_cast<DialogJob*>(data);
    // A request without a title gets "Open".
    const std::string title = job->request.title.value_or("Open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), main_window(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    for (const auto& f : job->request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            // Case-blind, as people name their files.
            std::string pattern = "*.";
            // Example: png gives *.[pP][nN][gG], and tar.gz gives *.[tT][aA][rR].[gG][zZ]. Digits
            // and dots are copied as they are.
            for (char c : ext) {
                if (std::isalpha(static_cast<unsigned char>(c))) {
                    pattern += '[';
                    pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    pattern += ']';
                } else {
                    pattern += c;
                }
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    // The job pointer goes to the response handler, which takes ownership of it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    // G_SOURCE_REMOVE makes this a one-shot call.
    return G_SOURCE_REMOVE;
}

void open_file(FileOpenRequest request, FileChosen done) {
    auto* job = new DialogJob{std::move(request), std::move(done)};
    // The dialog is built on the default main context. When called from the thread that owns that
    // context, this runs at once; otherwise it is queued there.
    g_main_context_invoke(nullptr, show_dialog, job);
}

std::filesystem::path autostart_file() {
    // The path is the user's config directory, then autostart/, then the app id followed by
    // .desktop.
    return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
           (std::string(kAppId) + ".desktop");
}

Result<std::string> program_path() {
    std::error_code ec;
    // The link target of /proc/self/exe is the path of the running binary.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot tell the program's path: " + os_error_text(ec.value()));
    return path.string();
}

}  // namespace

// Each call returns a new DesktopPlatform whose fields point at the functions above. Nothing is
// shared between instances.
std::shared_ptr<DesktopPlatform> system_desktop_platform() {
    auto p = std::make_shared<DesktopPlatform>();
    p->show_main_window = show_main_window;
    p->show_main_window_minimised = show_main_window_minimised;
    p->quit = quit;
    p->on_main_window_close = watch_main_window_close;
    p->open_uri = open_uri;
    p->open_file = open_file;
    p->autostart_file = autostart_file;
    p->program_path = program_path;
    return p;
}

}  // namespace corvane
