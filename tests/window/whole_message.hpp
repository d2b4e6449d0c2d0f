// The bridge message read whole into a value, its arguments handed over as
// that value: what the message reader did before arguments stayed text, kept
// as the reference its answers are compared with (token "t").
#pragma once

#include <string>

#include "core/json_read.hpp"
#include "window/bridge_protocol.hpp"

namespace corvane::test {

inline Result<BridgeMessage> read_as_value(const std::string& text) {
    auto parsed = jsonread::parse_strict(text);
    if (!parsed) {
        if (parsed.error() == jsonread::nesting_text()) return std::move(parsed).take_error();
        return fail("the bridge message does not parse");
    }
    json& m = *parsed;
    if (!m.is_object() || !jsonread::repeated_keys(m).empty())
        return fail("the bridge message does not parse");
    if (!m.contains("token") || m["token"] != "t")
        return fail("commands are accepted only from the app's own pages");
    if (!m.contains("cmd") || !m["cmd"].is_string())
        return fail("the bridge message has no command");
    return BridgeMessage{m["cmd"], m.contains("args") ? std::move(m["args"]) : json::object()};
}

}  // namespace corvane::test
