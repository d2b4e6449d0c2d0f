// Closing the main window on a private session bus and a virtual display:
// with no status-notifier host it quits as the tray's "Quit" does (the
// installer handed over first); while a watcher says a host is registered it
// only hides, and once the host or the watcher leaves, the hidden window
// comes back minimised and closing quits again. A watcher without a host is
// no tray, and a window never shown (a start at login) is shown minimised
// where there is none.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>

#include "desktop/tray_indicator.hpp"
#include "harness.hpp"
#include "main_loop.hpp"

// Last: Xlib's macros (None) clash with names in the headers above.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace corvane {
namespace {

using desktop_testing::Record;

constexpr char kWatcherXml[] = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)XML";

// A status-notifier watcher on a connection of its own, whose
// `IsStatusNotifierHostRegistered` the test sets, with the watcher's signals.
class Watcher {
  public:
    explicit Watcher(bool host) : host_(host) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (error) g_error_free(error);
        if (!connection_) return;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            nullptr,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                gpointer data) -> GVariant* {
                return g_variant_new_boolean(static_cast<Watcher*>(data)->host_);
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            owned_ = code == 1;  // primary owner
            g_variant_unref(reply);
        }
    }
    ~Watcher() { leave(); }
    bool owned() const { return owned_; }
    // A host registers with the watcher, or leaves it.
    void set_host(bool host) {
        host_ = host;
        g_dbus_connection_emit_signal(
            connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
            nullptr);
    }
    // The watcher's process ends: its connection closes.
    void leave() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }

  private:
    GDBusConnection* connection_ = nullptr;
    bool owned_ = false;
    bool host_ = false;
};

// Shown, and asked of the window manager to be shown minimised.
bool shown_minimised(GtkWindow* window) {
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) return false;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    XWMHints* hints = XGetWMHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
    bool iconic = hints && (hints->flags & StateHint) && hints->initial_state == IconicState;
    if (hints) XFree(hints);
    return iconic;
}

class TrayHost : public ::testing::Test {
  protected:
    // One application for the process: its id stays exported once registered.
    static void SetUpTestSuite() {
        if (!gtk_init_check(nullptr, nullptr)) return;
        app = gtk_application_new("com.halvorn.corvane.trayhosttest", G_APPLICATION_NON_UNIQUE);
        if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) {
            g_clear_object(&app);
            return;
        }
        g_application_set_default(G_APPLICATION(app));
    }

    void SetUp() override {
        if (!app) GTEST_SKIP() << "needs a display and a session bus (with_bus.sh)";
        // Never shown yet, as at a start at login.
        window = GTK_WINDOW(gtk_application_window_new(app));
        g_object_ref_sink(window);
        // As the main window does: its own handling hides it, after the others.
        g_signal_connect_after(window, "delete-event",
                               G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                                   gtk_widget_hide(w);
                                   return TRUE;
                               }),
                               nullptr);
    }

    // Follows the tray host from now on, once the bus has answered.
    void follow() {
        auto platform = system_desktop_platform();
        TrayActions actions;
        actions.show_main_window = [r = record] { r->add("show"); };
        actions.hand_over_installer = [r = record] {
            r->add("hand over");
            return std::optional<std::string>();
        };
        actions.quit = [r = record](int code) { r->add("quit " + std::to_string(code)); };
        host = std::make_shared<TrayHostWatch>();
        follow_tray_host(*platform, host, actions);
        ASSERT_TRUE(test::eventually_in_main_loop([this] { return host->known(); }))
            << "the bus never answered";
    }

    void TearDown() override {
        if (!window) return;
        gtk_widget_destroy(GTK_WIDGET(window));
        g_object_unref(window);
        host.reset();
    }

    // Shows the window, asks it to close as a title bar's button does, and
    // waits until the close was handled: the window hid, or quit was asked.
    void close_window() {
        gtk_widget_show(GTK_WIDGET(window));
        ASSERT_TRUE(test::eventually_in_main_loop(
            [this] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        const size_t before = record->all().size();
        gtk_window_close(window);
        ASSERT_TRUE(test::eventually_in_main_loop([&] {
            return !gtk_widget_get_visible(GTK_WIDGET(window)) || record->all().size() > before;
        }));
    }

    static inline GtkApplication* app = nullptr;
    std::shared_ptr<Record> record = std::make_shared<Record>();
    GtkWindow* window = nullptr;
    std::shared_ptr<TrayHostWatch> host;
};

TEST_F(TrayHost, WithoutAHostALoginStartIsShownMinimisedAndClosingQuits) {
    follow();
    EXPECT_FALSE(host->shown());
    EXPECT_TRUE(test::eventually_in_main_loop([this] { return shown_minimised(window); }))
        << "the window stayed hidden with nothing to show it";
    close_window();
    EXPECT_EQ(record->all(), (std::vector<std::string>{"hand over", "quit 0"}));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window))) << "quit, not hidden";
}

TEST_F(TrayHost, WhileAHostIsThereClosingHidesAndOnceItLeavesTheWindowComesBackMinimised) {
    Watcher watcher(true);
    ASSERT_TRUE(watcher.owned());
    follow();
    EXPECT_TRUE(host->shown());
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window))) << "a login start stays in the tray";
    close_window();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    EXPECT_EQ(record->all(), std::vector<std::string>{});

    watcher.leave();
    ASSERT_TRUE(test::eventually_in_main_loop([this] { return !host->shown(); }))
        << "the host never left";
    EXPECT_TRUE(test::eventually_in_main_loop([this] { return shown_minimised(window); }))
        << "the window hidden to the tray stayed hidden";
    close_window();
    EXPECT_EQ(record->all(), (std::vector<std::string>{"hand over", "quit 0"}));
}

// The watcher stays while hosts come and go (a panel restarts): only a
// registered host is a tray.
TEST_F(TrayHost, AWatcherWithoutARegisteredHostIsNoTray) {
    Watcher watcher(false);
    ASSERT_TRUE(watcher.owned());
    follow();
    EXPECT_FALSE(host->shown());
    EXPECT_TRUE(test::eventually_in_main_loop([this] { return shown_minimised(window); }));
    close_window();
    EXPECT_EQ(record->all(), (std::vector<std::string>{"hand over", "quit 0"}));

    watcher.set_host(true);
    ASSERT_TRUE(test::eventually_in_main_loop([this] { return host->shown(); }))
        << "the host's registration was never seen";
    close_window();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    EXPECT_EQ(record->all().size(), 2u);

    watcher.set_host(false);
    EXPECT_TRUE(test::eventually_in_main_loop([this] { return shown_minimised(window); }))
        << "the window hidden to the tray stayed hidden";
}

}  // namespace
}  // namespace corvane
