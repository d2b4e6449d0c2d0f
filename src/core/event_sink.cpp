/*
 * Wraps a sink in an event function that keeps the sink alive through a shared handle and echoes
 * one chosen event's text to standard error before forwarding every event.
 */
#include "core/event_sink.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane {

EventFn noting_event_sink(EventSink& sink, std::string_view note, std::string_view prefix) {
    // The threads that report keep a share of the sink.
    return [sink = share_events(sink), note = std::string(note), prefix = std::string(prefix)](
               std::string_view name, nlohmann::ordered_json payload) {
        if (name == note) {
            auto it = payload.find("text");
            // A missing or non-string text prints as an empty one.
            std::string text = it != payload.end() && it->is_string() ? it->get<std::string>() : "";
            fmt::print(stderr, "{}: {}\n", prefix, text);
        }
        sink->emit(name, std::move(payload));
    };
}

}  // namespace corvane
