/*
 * Sends a listener's stopped event to the sink, with the reason in a one-field JSON object.
 */
#include "sound/input_listener.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

void emit_listener_stopped(const EventFn& sink, const std::string& event,
                           const std::string& reason) {
    sink(event, nlohmann::ordered_json{{"reason", reason}});
}

}  // namespace corvane
