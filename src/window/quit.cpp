#include "window/quit.hpp"

#include "core/worker.hpp"

namespace corvane {

std::vector<std::string> quit_after_loop(const Host& host, ManagedState& state, Runtime& runtime,
                                         std::chrono::steady_clock::duration wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    host.shut_down(state);
    state.clear();
    // A pool thread inside a call to a server that hangs does not hold quit.
    auto left = runtime.shutdown(deadline);
    auto late = finish_late_joins(deadline);
    left.insert(left.end(), late.begin(), late.end());
    return left;
}

}  // namespace corvane
