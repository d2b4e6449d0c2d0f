#pragma once
// Waiting in a test for what another thread does a moment later: the
// condition is looked at again every few milliseconds until it holds, for as
// long as a loaded machine may need. Prefer waiting on the thing itself (an
// event, a joined thread) where the code offers one.

#include <chrono>
#include <thread>

namespace corvane::test {

// True once `condition()` holds; false when it still did not after `limit`.
// `pump` runs before each look: the work that makes the condition come true
// may wait in this thread's own main loop.
template <class Condition, class Pump>
bool eventually_pumping(Pump&& pump, Condition&& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually_pumping([] {}, condition, limit);
}

}  // namespace corvane::test
