#include "desktop/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace corvane {

namespace {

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

TrayHostWatch::TrayHostWatch() {
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* self = static_cast<TrayHostWatch*>(data);
            self->shown_ = self->known_ = true;
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<TrayHostWatch*>(data);
            self->shown_ = false;
            self->known_ = true;
        },
        this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
    g_bus_unwatch_name(watch_);
}

void close_by_tray_host(DesktopPlatform& platform, std::shared_ptr<TrayHostWatch> host,
                        TrayActions actions) {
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
    actions.show_main_window = [platform] { platform->show_main_window(); };
    actions.quit = [platform](int code) { platform->quit(code); };
    if (hand_over_installer) actions.hand_over_installer = std::move(hand_over_installer);
    // Watched for the whole run, as the icon is kept.
    close_by_tray_host(*platform, std::make_shared<TrayHostWatch>(), actions);
    CORVANE_TRY_VOID(build_tray(*made, std::move(actions)));
    // Kept to the end of the process, as the icon is: never torn down at exit.
    static TrayBackend* const kept = made.release();
    (void)kept;
    return ok();
}

}  // namespace corvane
