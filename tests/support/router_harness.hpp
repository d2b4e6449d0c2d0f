#pragma once
// Calls commands through the router the way the page does and waits for each
// answer. The test adds its own rows and managed objects.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "core/recording_event_sink.hpp"
#include "router.hpp"

namespace corvane::test {

// What the page would see of one call.
struct Answer {
    bool ok = false;
    json value;              // the resolved value; for a rejection, its text as a JSON string
    std::string text;        // the value as sent (in its key order), or the rejection text
    std::thread::id thread;  // the thread that answered
};

// Long enough for a loaded CI machine; a call that never answers fails with "no answer".
inline constexpr std::chrono::seconds kAnswerLimit{60};

// An answer still to come.
class PendingAnswer {
  public:
    explicit PendingAnswer(std::shared_future<Answer> future) : future_(std::move(future)) {}
    bool ready() const;
    // Waits for the answer; "no answer" when none came within `limit`.
    Answer get(std::chrono::milliseconds limit = kAnswerLimit) const;
    // The same, running `pump` on this thread meanwhile (a main loop that the answer needs).
    Answer get(const std::function<void()>& pump,
               std::chrono::milliseconds limit = kAnswerLimit) const;

  private:
    std::shared_future<Answer> future_;
};

// Dispatches one call; the answer comes later.
PendingAnswer start_call(Router& router, std::string name, Payload payload);
// Dispatches one call and waits for its answer.
Answer call(Router& router, std::string name, Payload payload,
            std::chrono::milliseconds limit = kAnswerLimit);

// A router over a runtime, the managed state and an event sink: `events`, or
// one the test keeps. The runtime stops before the state and the sink go, so
// no task outlives what it uses; a fixture that must end its own work first
// does so in its destructor, or calls shutdown().
class RouterHarness {
  public:
    explicit RouterHarness(unsigned workers = 2);
    explicit RouterHarness(EventSink& sink, unsigned workers = 2);
    ~RouterHarness();
    RouterHarness(const RouterHarness&) = delete;
    RouterHarness& operator=(const RouterHarness&) = delete;

    // `args` is the JSON object of named arguments; a raw byte body goes through start_call.
    Answer call(std::string name, json args = json::object(),
                std::chrono::milliseconds limit = kAnswerLimit);
    PendingAnswer start(std::string name, json args = json::object());
    void shutdown() { runtime.shutdown(); }

    RecordingEventSink events;  // what the commands emitted, when no sink was given
    Runtime runtime;
    ManagedState state;
    Router router;
};

}  // namespace corvane::test
