/*
 * Builds the app's GTK window around one WebKit view and ties it to the rest of the program
 * through the MainWindowSettings callbacks. The constructor makes the view and turns off
 * compositing when only a software rasteriser exists. It then injects the bridge, facility and
 * init scripts, connects the bridge and the create, decide-policy and load-changed handlers, and
 * loads the start page. Each handler receives a pointer to settings_, and the destructor
 * disconnects by that pointer before destroying the window. The other members show the window,
 * hide it on close, refit it to the work area, run scripts in app pages and reload.
 */
#include "window/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "core/thread_util.hpp"
#include "window/bridge_protocol.hpp"
#include "window/fit.hpp"
#include "window/rendering.hpp"

namespace corvane {

namespace {

// Scripts are injected only into pages matching this pattern, so pages of other origins never
// receive the bridge or the init script.
const char* const kAppPages[] = {"corvane://localhost/*", nullptr};

void add_script(WebKitUserContentManager* manager, const std::string& source,
                WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAppPages, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The content manager holds its own reference, so ours is released at once.
    webkit_user_script_unref(script);
}

// Both roads to a second window (window.open and target="_blank") end here.
void new_window_request(MainWindowSettings* settings, WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    try {
        // An empty string reaches the callback when WebKit gives no URI; exceptions are caught
        // because this runs inside a GLib signal.
        if (settings->on_new_window) settings->on_new_window(uri ? uri : "");
    } catch (...) {
        note_caught("a link for a new window was not opened");
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    new_window_request(static_cast<MainWindowSettings*>(data), action);
    // Returning null creates no web view, so the page never gets a second window of its own.
    return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    // FALSE leaves every other kind of decision to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    new_window_request(static_cast<MainWindowSettings*>(data),
                       webkit_navigation_policy_decision_get_navigation_action(nav));
    // Ignoring keeps WebKit from acting on the request itself; TRUE marks the decision as made.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* settings = static_cast<MainWindowSettings*>(data);
    if (!settings->on_page_load) return;
    // Only commit and finish are reported, as Started and Finished; the other load events are
    // dropped.
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    try {
        settings->on_page_load(
            event == WEBKIT_LOAD_COMMITTED ? PageLoadEvent::Started : PageLoadEvent::Finished,
            uri ? uri : "");
    } catch (const std::exception& e) {
        fmt::print(stderr, "window: the page-load cleanup failed: {}\n", e.what());
    } catch (...) {
        note_caught("the page-load cleanup failed");
    }
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;  // refuse the close
}

std::optional<WindowMeasure> measure(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // Null before the window is realised or when it lies on no monitor; fitting is then skipped.
    if (!gdk) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return std::nullopt;
    GdkRectangle area, frame;
    gdk_monitor_get_workarea(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    gdk_window_get_frame_extents(gdk, &frame);
    int inner_w = 0, inner_h = 0;
    gtk_window_get_size(window, &inner_w, &inner_h);
    // GDK reports logical units, and each is multiplied by the monitor's integer scale to give the
    // physical pixels that fit_window expects; negative sizes become 0. Example: a 1280x800 frame
    // at scale 2 measures 2560x1600.
    auto px = [scale](int v) { return static_cast<uint32_t>(std::max(v, 0) * scale); };
    WindowMeasure m;
    m.work_area = {area.x * scale, area.y * scale, px(area.width), px(area.height)};
    m.scale = scale;
    m.x = frame.x * scale;
    m.y = frame.y * scale;
    m.outer_width = px(frame.width);
    m.outer_height = px(frame.height);
    m.inner_width = px(inner_w);
    m.inner_height = px(inner_h);
    return m;
}

}  // namespace

// The web view is made here alone, before any handler of ours is connected to
// it: the sanitizer build's leak suppressions name this function for the
// cycle of WebKit's own objects its constructor leaves (tests/window/lsan.supp),
// so it is not file-local, whose name the symbolizer gives without namespace.
[[gnu::noinline]] WebKitWebView* new_web_view() {
    return WEBKIT_WEB_VIEW(webkit_web_view_new());
}

MainWindow::MainWindow(GtkApplication* app, MainWindowSettings settings, const PageScripts& scripts,
                       const std::string* token, const Dispatch* dispatch)
    : settings_(std::move(settings)) {
    window_ = GTK_WINDOW(gtk_application_window_new(app));
    // Sinks the floating reference, so window_ is owned here until the destructor's unref.
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, settings_.title.c_str());
    gtk_window_set_default_size(window_, settings_.width, settings_.height);
    GdkGeometry hints{};
    hints.min_width = settings_.min_width;
    hints.min_height = settings_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    view_ = new_web_view();
    draw_without_gpu_when_none();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    add_scripts(scripts);
    connect_bridge(view_, token, dispatch);
    connect_handlers();
    // Loaded only after the scripts and handlers are in place, so the first document gets the
    // injected scripts and its loads are reported.
    webkit_web_view_load_uri(view_, settings_.start_uri.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    if (settings_.visible) gtk_widget_show(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() {
    // Disconnects first, so no handler runs against settings_ while the window and view are torn
    // down.
    g_signal_handlers_disconnect_by_data(view_, &settings_);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
}

void MainWindow::add_scripts(const PageScripts& scripts) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    // The bridge and init script go to the top frame only; facility scripts reach every frame.
    add_script(manager, scripts.bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    for (const auto& s : scripts.facilities)
        add_script(manager, s, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    add_script(manager, settings_.init_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
}

// With only a software rasteriser, every frame of a composited page is GL
// emulated on the processor (a moment of several cores per repaint, for as
// long as anything on the page moves); drawn without compositing, a repaint
// costs only the part that changed.
void MainWindow::draw_without_gpu_when_none() {
    if (rasteriser_of(egl_device_extensions()) != Rasteriser::SoftwareOnly) return;
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    fmt::print(stderr, "window: no GPU to draw with; the page is drawn without compositing\n");
}

void MainWindow::connect_handlers() {
    g_signal_connect(view_, "create", G_CALLBACK(on_create), &settings_);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), &settings_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), &settings_);
}

void MainWindow::show() {
    gtk_widget_show(GTK_WIDGET(window_));
    // Deiconify and present bring a minimised or covered window forward, rather than only mapping
    // it.
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

void MainWindow::hide_on_close() {
    // After the others: the desktop's handler may take the close over (no tray).
    g_signal_connect_after(window_, "delete-event", G_CALLBACK(on_delete), nullptr);
}

void MainWindow::fit_to_work_area() {
    auto m = measure(window_);
    if (!m) return;
    auto outcome = fit_window(*m);
    if (outcome.kind == FitOutcome::Kind::Fits) return;
    fmt::print(stderr, "{}\n", outcome.line);
    if (outcome.kind == FitOutcome::Kind::Maximise) {
        gtk_window_maximize(window_);
        return;
    }
    // Converts the physical outcome back to GTK's logical units; the scale is at least 1, so the
    // division is defined, and each size stays at least 1. Example: an inner width of 2000 at
    // scale 2 becomes 1000.
    int scale = std::max(1, static_cast<int>(m->scale));
    gtk_window_resize(window_, std::max(1, static_cast<int>(outcome.inner_width) / scale),
                      std::max(1, static_cast<int>(outcome.inner_height) / scale));
    gtk_window_move(window_, outcome.x / scale, outcome.y / scale);
}

void MainWindow::evaluate(const std::string& script) {
    const char* uri = webkit_web_view_get_uri(view_);
    // Scripts run only in app-origin pages, so none reaches a page of another origin that the view
    // has navigated to.
    if (!uri || !is_app_origin(uri)) return;
    // No completion callback is given, so results and errors are not reported.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void MainWindow::reload() {
    webkit_web_view_reload(view_);
}

bool MainWindow::hidden() const {
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return true;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // A visible but iconified window also counts as hidden.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

}  // namespace corvane
