#pragma once
// An event sink that keeps every event, for tests.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"

namespace corvane {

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
