/*
 * Dispatches a command through the router and hands back a waitable answer. start_call creates a
 * promise, wraps its resolve and reject paths in a Reply given to Router::dispatch, and returns a
 * PendingAnswer over the promise's shared future. The blocking helpers wait on that future, with
 * or without pumping, and turn a wait that runs out into a made-up rejection "no answer" instead
 * of blocking for good.
 */
#include "router_harness.hpp"

#include <memory>

#include "eventually.hpp"

namespace corvane::test {

bool PendingAnswer::ready() const {
    // A zero wait only checks the future's status; it never blocks.
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Answer PendingAnswer::get(std::chrono::milliseconds limit) const {
    if (future_.wait_for(limit) != std::future_status::ready)
        return {false, json("no answer"), "no answer", {}};
    return future_.get();
}

Answer PendingAnswer::get(const std::function<void()>& pump,
                          std::chrono::milliseconds limit) const {
    // The pump runs between checks, so an answer that needs this thread's main loop can still
    // arrive.
    if (!eventually_pumping(
            pump, [&] { return ready(); }, limit))
        return {false, json("no answer"), "no answer", {}};
    return future_.get();
}

PendingAnswer start_call(Router& router, std::string name, Payload payload) {
    // Held by shared pointer so that both callbacks, copied into the Reply, set the same promise.
    auto promise = std::make_shared<std::promise<Answer>>();
    PendingAnswer pending(promise->get_future().share());
    auto reply = Reply::make(
        name,
        [promise](const ordered_json& v) {
            // The answering thread is recorded so that tests can check where a command ran.
            promise->set_value({true, json(v), v.dump(), std::this_thread::get_id()});
        },
        [promise](const std::string& m) {
            promise->set_value({false, json(m), m, std::this_thread::get_id()});
        });
    router.dispatch(Call{std::move(name), std::move(payload), std::move(reply)});
    return pending;
}

Answer call(Router& router, std::string name, Payload payload, std::chrono::milliseconds limit) {
    return start_call(router, std::move(name), std::move(payload)).get(limit);
}

RouterHarness::RouterHarness(unsigned workers)
    : runtime(workers), router(App{events, runtime, state}) {}

RouterHarness::RouterHarness(EventSink& sink, unsigned workers)
    : runtime(workers), router(App{sink, runtime, state}) {}

// The runtime is stopped here, before any member is destroyed, so no task still running can reach
// state or events after they are gone.
RouterHarness::~RouterHarness() {
    runtime.shutdown();
}

Answer RouterHarness::call(std::string name, json args, std::chrono::milliseconds limit) {
    return test::call(router, std::move(name), std::move(args), limit);
}

PendingAnswer RouterHarness::start(std::string name, json args) {
    return start_call(router, std::move(name), std::move(args));
}

}  // namespace corvane::test
