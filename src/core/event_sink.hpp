#pragma once
// Events to the page: any thread may emit, and emitting never blocks.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace corvane
