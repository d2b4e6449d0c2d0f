#include "window/bridge.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "core/thread_util.hpp"
#include "window/bridge_protocol.hpp"
#include "window/scripts.hpp"

namespace corvane {

namespace {

struct BridgeContext {
    WebKitWebView* view;
    const std::string* token;
    const Dispatch* dispatch;
};

// One page call waiting for its answer; answered and released on the main thread.
class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // A plain answer goes as its value's text alone, which the bridge script
    // reads without the envelope; a failure, or an answer with long strings,
    // as a list of the envelope text and those strings.
    void send(const Envelope& envelope, bool failed) {
        constexpr std::string_view ok = "{\"ok\":";
        const std::string_view text = envelope.text;
        if (!failed && envelope.parts.empty() && text.starts_with(ok) && text.ends_with('}')) {
            send_value(string(text.substr(ok.size(), text.size() - ok.size() - 1)));
            return;
        }
        JSCValue* list = jsc_value_new_array(context_, G_TYPE_NONE);
        JSCValue* head = string(text);
        jsc_value_object_set_property_at_index(list, 0, head);
        g_object_unref(head);
        for (size_t i = 0; i < envelope.parts.size(); ++i) {
            JSCValue* part = string(envelope.parts[i]);
            jsc_value_object_set_property_at_index(list, static_cast<guint>(i + 1), part);
            g_object_unref(part);
        }
        send_value(list);
    }

  private:
    void send_value(JSCValue* value) {
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

    JSCValue* string(std::string_view text) {
        GBytes* bytes = g_bytes_new_static(text.data(), text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
        g_bytes_unref(bytes);
        return value;
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

void answer_later(std::shared_ptr<PendingReply> pending, Envelope envelope, bool failed = false) {
    if (g_main_context_is_owner(g_main_context_default())) {
        pending->send(envelope, failed);
        return;
    }
    // The parts point into the answer, which is gone by the time the main thread sends.
    auto kept = std::make_shared<const std::vector<std::string>>(envelope.parts.begin(),
                                                                 envelope.parts.end());
    envelope.parts.assign(kept->begin(), kept->end());
    run_on_main([pending = std::move(pending), envelope = std::move(envelope), kept, failed] {
        pending->send(envelope, failed);
    });
}

std::shared_ptr<Reply> make_reply(const std::string& cmd, WebKitScriptMessageReply* reply,
                                  JSCValue* message) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    return Reply::make(
        cmd,
        [pending](const ordered_json& value) {
            answer_later(pending, answer_envelope_parts(value));
        },
        [pending](const std::string& text) {
            answer_later(pending, Envelope{error_envelope(text), {}}, true);
        },
        [pending](WrittenAnswer&& written) { answer_later(pending, written_envelope(written)); });
}

// A JavaScript string's text, as UTF-8.
std::string text_of(JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

// The long strings of a message sent as [text, [parts...]], or none when one is not a string.
std::optional<std::vector<std::string>> parts_of(JSCValue* list) {
    if (!jsc_value_is_array(list)) return std::nullopt;
    JSCValue* length = jsc_value_object_get_property(list, "length");
    const int32_t n = jsc_value_to_int32(length);
    g_object_unref(length);
    std::vector<std::string> parts;
    for (int32_t i = 0; i < n; ++i) {
        JSCValue* part = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
        const bool ok = jsc_value_is_string(part);
        if (ok) parts.push_back(text_of(part));
        g_object_unref(part);
        if (!ok) return std::nullopt;
    }
    return parts;
}

Result<BridgeMessage> read_message(const BridgeContext& ctx, JSCValue* message) {
    const char* uri = webkit_web_view_get_uri(ctx.view);
    if (!uri || !is_app_origin(uri))
        return fail("commands are accepted only from the app's own pages");
    if (jsc_value_is_string(message)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(message);
        gsize size = 0;
        auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        auto parsed = read_bridge_message(std::string_view(data ? data : "", size), *ctx.token);
        g_bytes_unref(bytes);
        return parsed;
    }
    // The text with its long strings beside it.
    if (!jsc_value_is_array(message)) return fail("the bridge message does not parse");
    JSCValue* text = jsc_value_object_get_property_at_index(message, 0);
    JSCValue* list = jsc_value_object_get_property_at_index(message, 1);
    std::optional<std::string> head;
    if (jsc_value_is_string(text)) head = text_of(text);
    auto parts = parts_of(list);
    g_object_unref(text);
    g_object_unref(list);
    if (!head || !parts) return fail("the bridge message does not parse");
    return read_bridge_message(*head, *ctx.token, std::move(*parts));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    const auto& ctx = *static_cast<BridgeContext*>(data);
    try {
        auto parsed = read_message(ctx, message);
        if (!parsed) {
            webkit_script_message_reply_return_error_message(reply, parsed.error().c_str());
            return TRUE;
        }
        auto& m = parsed.value();
        auto call_reply = make_reply(m.cmd, reply, message);
        (*ctx.dispatch)(Call{std::move(m.cmd), std::move(m.args), std::move(call_reply)});
    } catch (...) {
        // Nothing may leave a GLib callback.
        note_caught("a command could not be handed over");
    }
    return TRUE;
}

}  // namespace

void run_on_main(std::function<void()> fn) {
    using Fn = std::function<void()>;
    if (g_main_context_is_owner(g_main_context_default())) {
        try {
            fn();
        } catch (...) {
            note_caught("a call on the main thread failed");
        }
        return;
    }
    // Always through the loop, never on the calling thread: once the loop has
    // ended nobody owns the context, and GLib's invoke would run it here, off
    // the main thread, while the window goes down. Then it never runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            try {
                (*static_cast<Fn*>(p))();
            } catch (...) {
                // Nothing may leave a GLib callback.
                note_caught("a call on the main thread failed");
            }
            return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

void connect_bridge(WebKitWebView* view, const std::string* token, const Dispatch* dispatch) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler,
                                                                           nullptr);
    auto* ctx = new BridgeContext{view, token, dispatch};
    g_signal_connect_data(
        manager, "script-message-with-reply-received::corvane", G_CALLBACK(on_message), ctx,
        [](gpointer p, GClosure*) { delete static_cast<BridgeContext*>(p); }, GConnectFlags(0));
}

}  // namespace corvane
