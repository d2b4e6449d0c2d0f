// Notifications on a private session bus (with_bus.sh): tests named NoDaemon*
// run where nothing owns the name, the rest against python3-dbusmock's
// notification daemon.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <thread>

#include "harness.hpp"
#include "main_loop.hpp"

namespace corvane {
namespace {

using desktop_testing::DesktopHost;
using desktop_testing::Record;

// Well-known bus name and object path of the notification daemon that the mock plays.
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

// Returns a new reference the caller must unref; the error is dropped, so it is null when there is
// no session bus.
GDBusConnection* bus() {
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// Calls a method on the mock's control interface with a five-second timeout. On failure it adds a
// non-fatal test failure and returns null; otherwise the caller owns the reply.
GVariant* call_mock(const char* method, GVariant* params, const char* reply_type) {
    GError* error = nullptr;
    GDBusConnection* b = bus();
    GVariant* reply = g_dbus_connection_call_sync(b, kService, kPath, "org.freedesktop.DBus.Mock",
                                                  method, params, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(b);
    if (!reply) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

// The arguments of every Notify call the mock received so far.
std::vector<GVariant*> notify_calls() {
    std::vector<GVariant*> out;
    // Each recorded call is a (timestamp, arguments) pair. Child 1, the av of arguments, is kept
    // as a new reference that the caller must unref.
    GVariant* reply = call_mock("GetMethodCalls", g_variant_new("(s)", "Notify"), "(a(tav))");
    if (!reply) return out;
    GVariant* calls = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
        GVariant* call = g_variant_get_child_value(calls, i);
        out.push_back(g_variant_get_child_value(call, 1));
        g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(reply);
    return out;
}

// Each element of args boxes one argument in a variant. A string comes back as is; anything else
// is printed in GVariant text form without type annotations, so a uint32 0 gives "0" and the
// actions list gives "['default', ...]".
std::string arg_text(GVariant* args, gsize i) {
    GVariant* boxed = g_variant_get_child_value(args, i);
    GVariant* v = g_variant_get_variant(boxed);
    std::string text;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
        text = g_variant_get_string(v, nullptr);
    } else {
        gchar* printed = g_variant_print(v, FALSE);
        text = printed;
        g_free(printed);
    }
    g_variant_unref(v);
    g_variant_unref(boxed);
    return text;
}

// Makes the mock emit ActionInvoked(id, "default") as if the user clicked the notification's body;
// call_mock consumes the builder.
void click(uint32_t id) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&b, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&b, "v", g_variant_new_string("default"));
    GVariant* reply = call_mock(
        "EmitSignal", g_variant_new("(sssav)", kService, "ActionInvoked", "us", &b), "()");
    if (reply) g_variant_unref(reply);
}

// The data of each click event so far, in order.
std::vector<std::string> clicks(DesktopHost& host) {
    std::vector<std::string> out;
    for (const auto& e : host.events.named("notification-clicked"))
        out.push_back(e.text);
    return out;
}

// Shows a notification and clicks it; clicks arrive through the default main
// context, which runs until the host reports one more.
bool notify_and_click(DesktopHost& host, const json& args) {
    if (!host.call("notify", args).ok) return false;
    const size_t before = clicks(host).size();
    // With ids counted from 1 and never replaced, the newest notification's id equals the number
    // of Notify calls so far: the third Notify got id 3.
    click(static_cast<uint32_t>(notify_calls().size()));  // the mock counts from 1
    // The click signal is delivered through the default main context, so that context must be
    // iterated while waiting.
    return test::eventually_in_main_loop([&] { return clicks(host).size() > before; });
}

// With no daemon the call fails twice, with and without the app id. The text joins both errors
// behind a fixed prefix and separator.
TEST(NoDaemonNotifications, BothTriesFailWithTheTwoTryText) {
    DesktopHost host(desktop_testing::fake_platform(std::make_shared<Record>()));
    auto a = host.call("notify", {{"title", "APRS"}, {"body", "message"}});
    ASSERT_FALSE(a.ok);
    const std::string text = a.value.get<std::string>();
    EXPECT_EQ(text.rfind("failed to show notification: ", 0), 0u) << text;
    auto sep = text.find("; retried without the app id: ");
    ASSERT_NE(sep, std::string::npos) << text;
    // The first error text sits between the prefix and the separator and must not be empty.
    EXPECT_GT(sep, std::string("failed to show notification: ").size()) << text;
    EXPECT_NE(text.find("org.freedesktop.Notifications"), std::string::npos) << text;
}

TEST(NoDaemonNotifications, ANulInTheTextIsRefusedNotCut) {
    DesktopHost host(desktop_testing::fake_platform(std::make_shared<Record>()));
    // The length 11 keeps the NUL and "hidden" in the string; read as a C string, the title would
    // stop at "APRS".
    auto a = host.call("notify", {{"title", std::string("APRS\0hidden", 11)}, {"body", "b"}});
    EXPECT_FALSE(a.ok);
    // The text carries no bus error, only the NUL refusal.
    EXPECT_EQ(a.value, "failed to show notification: the title or body holds a NUL character");
}

TEST(Notifications, PermissionIsGrantedWithoutAsking) {
    DesktopHost host(desktop_testing::fake_platform(std::make_shared<Record>()));
    auto a = host.call("notification_permission", json::object());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "granted");
}

TEST(Notifications, TheNotifyCallCarriesTitleBodyActionAndAppId) {
    DesktopHost host(desktop_testing::fake_platform(std::make_shared<Record>()));
    // The mock keeps calls from earlier tests in the same daemon, so only the growth is checked.
    const size_t before = notify_calls().size();
    auto a = host.call(
        "notify", {{"title", "Message from N0CALL"}, {"body", "73 de N0CALL"}, {"data", "m1"}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    auto calls = notify_calls();
    ASSERT_EQ(calls.size(), before + 1);
    GVariant* args = calls.back();
    // Notify takes app_name, replaces_id, app_icon, summary, body, actions, hints and timeout, in
    // that order; the icon and timeout are not checked.
    EXPECT_EQ(arg_text(args, 0), "Corvane");
    EXPECT_EQ(arg_text(args, 1), "0");  // replaces nothing
    EXPECT_EQ(arg_text(args, 3), "Message from N0CALL");
    EXPECT_EQ(arg_text(args, 4), "73 de N0CALL");
    // A "default" action lets a click on the body come back as ActionInvoked.
    EXPECT_NE(arg_text(args, 5).find("'default'"), std::string::npos) << arg_text(args, 5);
    EXPECT_NE(arg_text(args, 6).find("'desktop-entry': <'com.halvorn.corvane.desktop'>"),
              std::string::npos)
        << arg_text(args, 6);
    for (auto* c : calls)
        g_variant_unref(c);
}

// What the mock answers to GetCapabilities from now on (Python code setting `ret`).
void set_capabilities(const char* code) {
    GVariant* reply = call_mock(
        "AddMethod", g_variant_new("(sssss)", kService, "GetCapabilities", "", "as", code), "()");
    if (reply) g_variant_unref(reply);
}

// A server that reads body markup gets the body escaped, so it still shows literally: "<" becomes
// "&lt;" and "&amp;" becomes "&amp;amp;". Without body-markup, the body is sent unchanged.
TEST(Notifications, TheBodyShowsAsWrittenWhetherOrNotTheServerReadsMarkup) {
    struct Case {
        const char* capabilities;
        const char* sent;
    } cases[] = {
        {"ret = ['body', 'actions', 'body-markup']", "a &lt;b&gt; &amp;amp; c"},
        {"ret = ['body', 'actions']", "a <b> &amp; c"},  // as the wrapper started it
    };
    for (const auto& c : cases) {
        set_capabilities(c.capabilities);
        DesktopHost host(desktop_testing::fake_platform(std::make_shared<Record>()));
        auto a = host.call("notify", {{"title", "QSL <N0CALL>"}, {"body", "a <b> &amp; c"}});
        ASSERT_TRUE(a.ok) << a.value;
        auto calls = notify_calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(arg_text(calls.back(), 4), c.sent) << c.capabilities;
        // Even with body-markup advertised, the summary is sent unescaped.
        EXPECT_EQ(arg_text(calls.back(), 3), "QSL <N0CALL>");  // a summary is never markup
        for (auto* call : calls)
            g_variant_unref(call);
    }
}

TEST(Notifications, AClickShowsTheWindowThenGivesTheData) {
    auto record = std::make_shared<Record>();
    DesktopHost host(desktop_testing::fake_platform(record));
    struct Case {
        json args;
        // A missing data field and an explicit null both come back as null data.
        json data;
    } cases[] = {
        {{{"title", "t"}, {"body", "b"}, {"data", "station N0CALL-9"}}, "station N0CALL-9"},
        {{{"title", "t"}, {"body", "b"}}, nullptr},
        {{{"title", "t"}, {"body", "b"}, {"data", nullptr}}, nullptr},
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        ASSERT_TRUE(notify_and_click(host, c.args)) << c.args;
        // Each click event's text is the JSON object {"data": ...} dumped, for example
        // {"data":"station N0CALL-9"}.
        want.push_back(json({{"data", c.data}}).dump());
        EXPECT_EQ(clicks(host).back(), want.back());
        // One "show" is recorded per reported click, and that count is already reached when the
        // click arrives, so showing comes before reporting.
        EXPECT_EQ(record->all().size(), want.size());  // the window came up first
        // A second click on the same notification, or another program's, does nothing.
        const uint32_t id = static_cast<uint32_t>(notify_calls().size());
        click(id);
        click(id + 1000);
    }
    // Signals come in order: once this click is reported, so would the ones before it be.
    ASSERT_TRUE(notify_and_click(host, {{"title", "t"}, {"body", "b"}, {"data", "last"}}));
    want.push_back(json({{"data", "last"}}).dump());
    EXPECT_EQ(clicks(host), want);
    // Only the valid clicks showed the window; the repeated and foreign ids added neither a show
    // nor an event.
    EXPECT_EQ(record->all(), (std::vector<std::string>(want.size(), "show")));
}

TEST(Notifications, ARefusedDesktopEntryIsTriedAgainWithoutIt) {
    // Python code for the mock's Notify: the template's, behind a refusal of the hint.
    auto set_notify = [](const std::string& refusal) {
        // Returns the replaced id when one is given, otherwise a fresh id counted up from next_id.
        const std::string code = refusal +
                                 "if args[1]:\n    ret = args[1]\n"
                                 "else:\n    ret = self.next_id\n    self.next_id += 1\n";
        GVariant* reply = call_mock(
            "AddMethod",
            g_variant_new("(sssss)", kService, "Notify", "susssasa{sv}i", "u", code.c_str()), "()");
        if (reply) g_variant_unref(reply);
    };
    set_notify(
        "if 'desktop-entry' in args[6]:\n"
        "    raise dbus.exceptions.DBusException('no such desktop entry', "
        "name='org.freedesktop.DBus.Error.Failed')\n");
    DesktopHost host(desktop_testing::fake_platform(std::make_shared<Record>()));
    const size_t before = notify_calls().size();
    auto a = host.call("notify", {{"title", "t"}, {"body", "b"}, {"data", "d"}});
    // The plain Notify is restored before any assertion can stop the test, so later tests never
    // meet the refusal.
    set_notify("");
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    auto calls = notify_calls();
    // Exactly two Notify calls: the first with the desktop-entry hint, refused, then the retry
    // without it, which succeeds.
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_NE(arg_text(calls[before], 6).find("desktop-entry"), std::string::npos);
    EXPECT_EQ(arg_text(calls[before + 1], 6).find("desktop-entry"), std::string::npos)
        << arg_text(calls[before + 1], 6);
    EXPECT_EQ(arg_text(calls[before + 1], 3), "t");
    for (auto* c : calls)
        g_variant_unref(c);
}

}  // namespace
}  // namespace corvane
