#pragma once
// The SSTV event sink every SSTV thread reports to the page through.

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

#include "core/event_sink.hpp"

namespace corvane {

using EventFn = std::function<void(std::string_view name, nlohmann::ordered_json payload)>;

// Emits to every window; an "sstv-note" is also printed as "sstv: {}" on standard error.
EventFn sstv_event_sink(EventSink& sink);

}  // namespace corvane
