#include "sstv/events.hpp"

#include <fmt/format.h>

#include <string>

namespace corvane {

EventFn sstv_event_sink(EventSink& sink) {
    // The threads that report keep a share of the sink.
    return [sink = share_events(sink)](std::string_view name, nlohmann::ordered_json payload) {
        if (name == "sstv-note") {
            auto it = payload.find("text");
            std::string text = it != payload.end() && it->is_string() ? it->get<std::string>() : "";
            fmt::print(stderr, "sstv: {}\n", text);
        }
        sink->emit(name, std::move(payload));
    };
}

}  // namespace corvane
