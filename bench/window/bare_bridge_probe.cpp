// The bare bridge the host is measured against: a WebKitGTK window with one
// script message handler with reply, and nothing else. A message is taken into
// this process as bytes, as any host must, and answered with one string, as
// the host answers: "give" with the 1 MiB base64 text, a large message with its
// size, any other one with itself. Orders from bridge_bench come one a line on
// stdin; the figures of each go out as one line "figures <json>" on stdout.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_measure.hpp"

namespace {

const char* const kPage = R"HTML(<!doctype html><html><head></head><body><script>
const handler = window.webkit.messageHandlers.probe;
const post = (m) => handler.postMessage(m);
const small = (i) => post('{"v":' + i + '}');
const toHost = (text) => post(text);
const toPage = () => post('give');
const next = () => post('next');
const report = (r) => post('figures ' + JSON.stringify(r));
const done = () => post('quit');
@MEASURE@
drive();
</script></body></html>)HTML";

struct Probe {
    std::string mib;
};

JSCValue* string_answer(JSCContext* context, std::string_view text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* answer = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return answer;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    JSCContext* context = jsc_value_get_context(message);
    GBytes* bytes = jsc_value_to_string_as_bytes(message);
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const std::string_view got(text ? text : "", size);
    JSCValue* answer = nullptr;
    if (got == "give") {
        GBytes* out = g_bytes_new_static(probe->mib.data(), probe->mib.size());
        answer = jsc_value_new_string_from_bytes(context, out);
        g_bytes_unref(out);
    } else if (got == "next") {
        // Waits here, with nothing running, while the host takes its turn.
        char line[64] = "quit";
        if (!std::fgets(line, sizeof line, stdin)) std::snprintf(line, sizeof line, "quit");
        std::string order(line);
        while (!order.empty() && (order.back() == '\n' || order.back() == '\r'))
            order.pop_back();
        answer = string_answer(context, order);
    } else if (got.starts_with("figures ")) {
        std::printf("%.*s\n", static_cast<int>(got.size()), got.data());
        std::fflush(stdout);
        answer = jsc_value_new_null(context);
    } else if (got == "quit") {
        answer = jsc_value_new_null(context);
        gtk_main_quit();
    } else if (size > 4096) {
        answer = string_answer(context, std::to_string(size));
    } else {
        answer = jsc_value_new_string_from_bytes(context, bytes);
    }
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_bytes_unref(bytes);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Probe probe;
    std::vector<guchar> raw(1 << 20);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<guchar>(i * 31 + 7);
    gchar* encoded = g_base64_encode(raw.data(), raw.size());
    probe.mib = encoded;
    g_free(encoded);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "probe",
                                                                           nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::probe", G_CALLBACK(on_message),
                     &probe);
    std::string page = kPage;
    page.replace(page.find("@MEASURE@"), 9, corvane::bench::kMeasureScript);
    webkit_web_view_load_html(view, page.c_str(), "http://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    gtk_widget_destroy(window);
    return 0;
}
