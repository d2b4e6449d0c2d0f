// A string of ours that is never freed. It goes through GLib's allocator, as
// most of our strings for GTK and WebKit do, so a suppression that names a
// whole library instead of its own leaking functions would hide it.
#include <glib.h>

#include <cstdio>
#include <thread>

int main() {
    // Made on a thread that has ended: no stale stack slot of a live thread
    // still points at it when the leak checker looks at exit.
    std::thread([] {
        char* kept = g_strdup("not freed by us");
        std::puts(kept);
    }).join();
    return 0;
}
