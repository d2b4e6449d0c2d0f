#pragma once
// The reaper drops what its last holder may not drop where it stands: the
// main loop never waits for a join, and a thread never joins itself. Its
// "reaper" thread runs what it is handed, in turn, and lets go of what that
// holds; it starts with the first and runs until join_reaper, which quit
// calls once the areas have stopped.

#include <functional>
#include <memory>
#include <utility>

namespace corvane {

// Runs `work` on the reaper thread, which then lets go of what it captured
// (joining whatever that owns).
void reap(std::function<void()> work);

// Returns once everything handed so far has run, with the thread joined.
void join_reaper();

// A shared T whose last holder, on whatever thread, hands it to the reaper.
template <class T, class... Args>
std::shared_ptr<T> make_reaped(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...),
                              [](T* p) { reap([last = std::shared_ptr<T>(p)] {}); });
}

}  // namespace corvane
