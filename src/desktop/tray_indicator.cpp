/*
 * Draws the tray with an AppIndicator and follows, over the session bus, whether a status-notifier
 * host is there to show it. TrayHostWatch watches the watcher's bus name; on each appearance it
 * subscribes to the watcher's signals and asks its host property, asking again on each host
 * change. Each reply, or the name vanishing, calls answered. follow_tray_host ties those answers
 * to minimising a hidden window and to what a window close does, and build_main_tray wires both to
 * the platform and keeps the backend to the end of the process.
 */
#include "desktop/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string_view>

#include "core/glib_owned.hpp"

namespace corvane {

namespace {

// One per menu entry, owned by its signal connection and deleted by the destroy notify when that
// goes; it points at IndicatorTray::on_menu_ rather than copying it, so the IndicatorTray must
// stay alive while the items can fire, which build_main_tray ensures by never freeing it.
struct MenuHandler {
    std::string id;
    std::function<void(const std::string&)>* on_menu;
};

class IndicatorTray : public TrayBackend {
  public:
    ~IndicatorTray() override {
        if (indicator_) g_object_unref(indicator_);
    }

    Result<void> create(const TrayModel& model, std::function<void(const std::string&)> on_menu,
                        std::function<void(TrayIconEvent)>) override {
        // The indicator reports no clicks on the icon itself, only menu entries.
        on_menu_ = std::move(on_menu);
        // The tray's host draws the icon in its own process: it finds the
        // installed icon, never the copy built into this program.
        GtkIconTheme* theme = gtk_icon_theme_new();
        gtk_icon_theme_set_screen(theme, gdk_screen_get_default());
        const char* icon = gtk_icon_theme_has_icon(theme, model.icon.c_str())
                               ? model.icon.c_str()
                               : "application-x-executable";
        g_object_unref(theme);
        indicator_ =
            app_indicator_new(model.id.c_str(), icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator_) return fail("the tray icon could not be created");
        app_indicator_set_title(indicator_, model.tooltip.c_str());
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* first = nullptr;
        for (const auto& entry : model.menu) {
            GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
            auto* handler = new MenuHandler{entry.id, &on_menu_};
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* h = static_cast<MenuHandler*>(data);
                    (*h->on_menu)(h->id);
                }),
                handler, [](gpointer data, GClosure*) { delete static_cast<MenuHandler*>(data); },
                GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            if (!first) first = item;
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        if (first) app_indicator_set_secondary_activate_target(indicator_, first);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return ok();
    }

  private:
    AppIndicator* indicator_ = nullptr;
    std::function<void(const std::string&)> on_menu_;
};

}  // namespace

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// The callbacks get this as user data, so the object must stay where it is; copying is deleted and
// it is held by shared_ptr.
TrayHostWatch::TrayHostWatch() {
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                              on_appeared, on_vanished, this, nullptr);
}

// Cancelling the pending call before unwatching keeps on_property from touching a destroyed
// object: a cancelled reply returns before using its data.
TrayHostWatch::~TrayHostWatch() {
    forget_watcher();
    g_bus_unwatch_name(watch_);
}

void TrayHostWatch::on_appeared(GDBusConnection* bus, const char*, const char* owner, void* data) {
    auto* self = static_cast<TrayHostWatch*>(data);
    // A fresh appearance drops any earlier subscription and pending call first, so only the
    // current owner is followed.
    self->forget_watcher();
    self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    self->owner_ = owner;
    // Hosts come and go while the watcher stays: each change is asked again.
    self->subscription_ = g_dbus_connection_signal_subscribe(
        bus, owner, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_watcher_signal, self, nullptr);
    self->ask();
}

void TrayHostWatch::on_vanished(GDBusConnection*, const char*, void* data) {
    auto* self = static_cast<TrayHostWatch*>(data);
    self->forget_watcher();
    // With no watcher there can be no host, so the answer is false without asking.
    self->answered(false);
}

void TrayHostWatch::on_watcher_signal(GDBusConnection*, const char*, const char*,
                                      const char* interface, const char* signal, GVariant*,
                                      void* data) {
    const std::string_view name = signal;
    // Any property change on the watcher path, or a host registering or leaving, triggers a fresh
    // ask; other signals are ignored.
    if (std::string_view(interface) == "org.freedesktop.DBus.Properties" ||
        name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
        static_cast<TrayHostWatch*>(data)->ask();
}

void TrayHostWatch::ask() {
    // Only the newest question counts: a pending one is cancelled, and its callback returns on the
    // cancelled error without answering.
    if (asking_) {
        g_cancellable_cancel(asking_);
        g_object_unref(asking_);
    }
    asking_ = g_cancellable_new();
    g_dbus_connection_call(
        bus_, owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, asking_, on_property, this);
}

void TrayHostWatch::on_property(GObject* bus, GAsyncResult* result, void* data) {
    GErrorPtr error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, out_arg(error));
    // Cancelled: a newer question, or the watch is gone.
    if (!reply && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    bool registered = false;
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        registered =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    // A watcher that cannot say is taken at its word: no host.
    static_cast<TrayHostWatch*>(data)->answered(registered);
}

void TrayHostWatch::answered(bool shown) {
    shown_ = shown;
    known_ = true;
    if (on_answer_) on_answer_();
}

void TrayHostWatch::forget_watcher() {
    if (asking_) {
        g_cancellable_cancel(asking_);
        g_clear_object(&asking_);
    }
    // bus_ is still held here, so the unsubscribe uses the connection the subscription was made
    // on, before it is released.
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    subscription_ = 0;
    g_clear_object(&bus_);
    owner_.clear();
}

void follow_tray_host(DesktopPlatform& platform, std::shared_ptr<TrayHostWatch> host,
                      TrayActions actions) {
    // Capturing the shared_ptr here would make the watch own itself through its own callback; the
    // close handler's copy keeps it alive instead.
    host->on_answer([host = host.get(), minimise = platform.show_main_window_minimised] {
        // Each "no host" answer asks for the minimised show, which leaves an already shown window
        // as it is.
        if (!host->shown() && minimise) minimise();
    });
    platform.on_main_window_close([host = std::move(host), actions = std::move(actions)] {
        return on_main_window_close(host->shown(), actions);
    });
}

std::unique_ptr<TrayBackend> indicator_tray_backend() {
    return std::make_unique<IndicatorTray>();
}

Result<void> build_main_tray(std::shared_ptr<DesktopPlatform> platform,
                             std::function<std::optional<std::string>()> hand_over_installer) {
    auto made = indicator_tray_backend();
    TrayActions actions;
    // The actions call through the shared platform, so it stays alive as long as the tray handlers
    // and the close handler hold them.
    actions.show_main_window = [platform] { platform->show_main_window(); };
    actions.quit = [platform](int code) { platform->quit(code); };
    if (hand_over_installer) actions.hand_over_installer = std::move(hand_over_installer);
    // Watched for the whole run, as the icon is kept.
    follow_tray_host(*platform, std::make_shared<TrayHostWatch>(), actions);
    CORVANE_TRY_VOID(build_tray(*made, std::move(actions)));
    // Kept to the end of the process, as the icon is: never torn down at exit.
    static TrayBackend* const kept = made.release();
    (void)kept;
    return ok();
}

}  // namespace corvane
