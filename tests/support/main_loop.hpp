#pragma once
// Waiting in a test whose events arrive through the default GLib main
// context (D-Bus signals, GTK dialogs) on the test's own thread.

#include <glib.h>

#include "eventually.hpp"

namespace corvane::test {

// Runs what the default main context has ready, without blocking.
inline void run_ready_main_loop_work() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

template <class Condition>
bool eventually_in_main_loop(Condition&& condition,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually_pumping(run_ready_main_loop_work, condition, limit);
}

}  // namespace corvane::test
