#pragma once
// The SSTV event sink every SSTV thread reports to the page through.

#include "core/event_sink.hpp"

namespace corvane {

// Emits to every window; an "sstv-note" is also printed as "sstv: {}" on standard error.
EventFn sstv_event_sink(EventSink& sink);

}  // namespace corvane
