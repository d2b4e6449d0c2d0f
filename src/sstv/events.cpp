/*
 * Wraps a shared EventSink with noting_event_sink, using the "sstv-note" event and the "sstv"
 * label.
 */
#include "sstv/events.hpp"

namespace corvane {

EventFn sstv_event_sink(EventSink& sink) {
    return noting_event_sink(sink, "sstv-note", "sstv");
}

}  // namespace corvane
