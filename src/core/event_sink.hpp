#pragma once
// Events to the page: any thread may emit, and emitting never blocks.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class EventSink : public std::enable_shared_from_this<EventSink> {
  public:
    virtual ~EventSink() = default;
    // The payload keeps the key order it was built in.
    virtual void emit(std::string_view name, nlohmann::ordered_json payload) = 0;
};

// What a thread holds to emit: a share of the sink, so that the sink lives
// as long as the thread. A sink nobody shares (a test's own, on its stack)
// is handed out as it is: its owner outlives the threads it starts.
inline std::shared_ptr<EventSink> share_events(EventSink& sink) {
    if (auto owned = sink.weak_from_this().lock()) return owned;
    return std::shared_ptr<EventSink>(std::shared_ptr<EventSink>(), &sink);
}

// What a thread emits through: an event's name and payload.
using EventFn = std::function<void(std::string_view name, nlohmann::ordered_json payload)>;

// Emits to every window through a share of `sink`; the event `note` is also
// printed as "{prefix}: {text}" on standard error.
EventFn noting_event_sink(EventSink& sink, std::string_view note, std::string_view prefix);

// Keeps every event, for tests and for a run without a window.
class RecordingEventSink : public EventSink {
  public:
    struct Event {
        std::string name;
        std::string text;  // the payload as sent, in its key order
        nlohmann::json payload;
    };

    void emit(std::string_view name, nlohmann::ordered_json payload) override {
        {
            std::lock_guard lock(mu_);
            events_.push_back({std::string(name), payload.dump(), nlohmann::json(payload)});
        }
        cv_.notify_all();
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

    std::vector<Event> named(std::string_view name) const {
        std::lock_guard lock(mu_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }

    // Waits until at least `count` events of that name arrived; true when they did.
    bool wait_for(std::string_view name, size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            size_t n = 0;
            for (const auto& e : events_)
                n += e.name == name;
            return n >= count;
        });
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

}  // namespace corvane
