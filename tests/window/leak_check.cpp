// Strings of ours that are never freed. They go through GLib's allocator, as
// most of our strings for GTK and WebKit do, so a suppression that names a
// whole library instead of its own leaking functions would hide them: one is
// made by our code alone, one by our handler of a WebKit signal, with WebKit's
// frames beneath it on the stack.
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <thread>

namespace {

void on_enable_javascript(WebKitSettings*, GParamSpec*, gpointer) {
    char* kept = g_strdup("not freed by our WebKit signal handler");
    std::puts(kept);
}

}  // namespace

int main() {
    // Each is made on a thread that has ended: no stale stack slot of a live
    // thread still points at it when the leak checker looks at exit.
    std::thread([] {
        char* kept = g_strdup("not freed by us");
        std::puts(kept);
    }).join();
    std::thread([] {
        gtk_init(nullptr, nullptr);
        WebKitSettings* settings = webkit_settings_new();
        g_signal_connect(settings, "notify::enable-javascript", G_CALLBACK(on_enable_javascript),
                         nullptr);
        webkit_settings_set_enable_javascript(settings, FALSE);
        g_object_unref(settings);
    }).join();
    return 0;
}
