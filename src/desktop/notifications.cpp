/*
 * Sends desktop notifications over the session bus and maps clicks back to the page. show cleans
 * the text and calls send, which opens the bus once through connection, asks the server once
 * whether it reads markup, and calls Notify; the returned id goes into shown_ together with the
 * page's data. Bus signals reach on_bus_signal through a shared SignalTarget and then on_signal,
 * which routes a "default" action to clicked and a close to closed, and both remove the id from
 * shown_. mu_ guards the connection, the markup answer and shown_, while the target's own lock
 * lets the destructor cut off signals still in flight.
 */
#include "desktop/notifications.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/glib_owned.hpp"
#include "core/utf8.hpp"
#include "desktop/platform.hpp"

namespace corvane {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

// A remote error's message begins with a D-Bus error name. Stripping it in place leaves only the
// server's own text.
std::string bus_error_text(const GErrorPtr& error) {
    if (!error) return "unknown failure";
    if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
    return error->message;
}

// The page's body is plain text: a server that reads markup must see it escaped.
std::string escape_markup(const std::string& text) {
    // Example: a<b & c becomes a&lt;b &amp; c. Each input character is handled once, so nothing is
    // escaped twice.
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

}  // namespace

Notifier::Notifier(std::function<void()> show_main_window)
    : show_main_window_(std::move(show_main_window)), target_(std::make_shared<SignalTarget>()) {
    // Signals reach this Notifier only through the target, never through a raw pointer of their
    // own.
    target_->notifier = this;
}

Notifier::~Notifier() {
    {
        // The pointer is cleared under the target's lock. A signal handler already running
        // finishes first, and any later one finds null.
        std::lock_guard lock(target_->mu);
        target_->notifier = nullptr;
    }
    if (bus_) {
        // The subscription's user data is freed by its own destroy callback, so the SignalTarget
        // can outlive this object until the bus releases it.
        if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_object_unref(bus_);
    }
}

Result<GDBusConnection*> Notifier::connection() {
    std::lock_guard lock(mu_);
    // The bus is opened and subscribed only once. Later calls return the cached connection, and
    // mu_ keeps two threads from opening it twice.
    if (bus_) return bus_;
    GErrorPtr error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out_arg(error));
    if (!bus) return fail(bus_error_text(error));
    // Subscribed from a thread without a context of its own: the signals are
    // delivered on the default main context.
    GMainContext* context = g_main_context_get_thread_default();
    // Pushing null makes the global default context current while subscribing. The matching pop
    // afterwards restores the thread's own context.
    if (context) g_main_context_push_thread_default(nullptr);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus, nullptr, kService, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_bus_signal,
        new std::shared_ptr<SignalTarget>(target_),
        [](void* p) { delete static_cast<std::shared_ptr<SignalTarget>*>(p); });
    if (context) g_main_context_pop_thread_default(nullptr);
    bus_ = bus;
    return bus_;
}

// Asked once; a server that does not answer is taken as plain text and asked again later.
bool Notifier::reads_markup(GDBusConnection* bus) {
    {
        std::lock_guard lock(mu_);
        if (markup_) return *markup_;
    }
    // The call runs without mu_, so a slow server does not block other callers, and it waits up to
    // 25000 ms. Two threads may both ask, and the last answer is kept.
    GVariantPtr reply(g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetCapabilities",
                                                  nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, nullptr));
    // A failed call is not cached, so the next notification asks again.
    if (!reply) return false;
    bool markup = false;
    GVariantIter* caps = nullptr;
    const char* cap = nullptr;
    g_variant_get(reply.get(), "(as)", &caps);
    Owned<GVariantIter, g_variant_iter_free> owned_caps(caps);
    // The "&s" form borrows each string from the reply, so cap needs no freeing.
    while (g_variant_iter_loop(caps, "&s", &cap))
        if (std::string_view(cap) == "body-markup") markup = true;
    std::lock_guard lock(mu_);
    markup_ = markup;
    return markup;
}

Result<uint32_t> Notifier::send(const Notification& n, bool with_app_id) {
    auto bus = connection();
    if (!bus) return std::move(bus).take_error();
    // The body is escaped only for a server that reads markup. Otherwise it goes out unchanged.
    const std::string body = reads_markup(*bus) ? escape_markup(n.body) : n.body;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // "default" is the action a click on the notification invokes, and on_signal listens only for
    // that one.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (with_app_id)
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppId));
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        *bus, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", "Corvane", 0u, "", n.title.c_str(), body.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, out_arg(error)));
    if (!reply) return fail(bus_error_text(error));
    uint32_t id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    // The server's id becomes the key in shown_, so a later click can be matched to it.
    return id;
}

Result<void> Notifier::show(const Notification& n, EventSink& events) {
    // D-Bus strings are UTF-8 C strings: repair bad sequences, refuse a NUL.
    if (n.title.find('\0') != std::string::npos || n.body.find('\0') != std::string::npos)
        return fail("failed to show notification: the title or body holds a NUL character");
    Notification clean{utf8_lossy(n.title), utf8_lossy(n.body), n.data};
    // The first try names the desktop entry in its hints. If it fails for any reason, the same
    // notification is sent once more without that hint, and if that also fails, both errors are
    // reported together.
    auto first = send(clean, true);
    if (!first) {
        auto second = send(clean, false);
        if (!second)
            return fail(
                fmt::format("failed to show notification: {}; retried without the app id: {}",
                            first.error(), second.error()));
        first = std::move(second);
    }
    std::lock_guard lock(mu_);
    // The page's data and its event sink wait here, keyed by the server's id, until a click or a
    // close.
    shown_[*first] = Pending{n.data, &events};
    return ok();
}

void Notifier::on_bus_signal(GDBusConnection*, const char*, const char*, const char*,
                             const char* signal, GVariant* params, void* target) {
    // target is the heap shared_ptr given at subscription. Its lock is held for the whole call, so
    // the destructor cannot clear the notifier in the middle of one.
    auto& t = **static_cast<std::shared_ptr<SignalTarget>*>(target);
    std::lock_guard lock(t.mu);
    if (t.notifier) t.notifier->on_signal(signal, params);
}

void Notifier::on_signal(std::string_view name, GVariant* params) {
    // Parameter types are checked before g_variant_get, so a signal with an unexpected layout is
    // ignored rather than read wrongly.
    if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        uint32_t id = 0;
        const char* action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        if (std::string_view(action) == "default") clicked(id);
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        uint32_t id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        closed(id);
    }
}

void Notifier::clicked(uint32_t id) {
    Pending pending;
    {
        std::lock_guard lock(mu_);
        auto it = shown_.find(id);
        if (it == shown_.end()) return;  // another program's notification
        // The entry is taken out while the lock is held. The window callback and the event run
        // only after the lock is released, so neither runs while mu_ is held.
        pending = std::move(it->second);
        shown_.erase(it);
    }
    if (show_main_window_) show_main_window_();
    nlohmann::ordered_json payload;
    // A notification shown without data emits {"data": null}.
    payload["data"] = pending.data ? nlohmann::ordered_json(*pending.data) : nullptr;
    pending.events->emit("notification-clicked", std::move(payload));
}

void Notifier::closed(uint32_t id) {
    std::lock_guard lock(mu_);
    // A close drops the id, whether it follows a click or comes on its own. Erasing an id that is
    // already gone does nothing.
    shown_.erase(id);
}

}  // namespace corvane
