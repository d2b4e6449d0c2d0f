#pragma once
// What crosses the bridge: the page's command message and the JSON envelope
// that carries its answer back, so that a failure reaches the page as its
// plain message text.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>
#include "router.hpp"

namespace corvane {

struct BridgeMessage {
    std::string cmd;
    Payload args;
};

// {"token", "cmd", "args"} as the bridge script sends it; a wrong token fails.
// `parts` are the long strings the script sent beside the text: each stands in
// the arguments as part_marker(token, its index), and is put back there.
Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view token,
                                          std::vector<std::string> parts = {});

// What stands for part `index` in the text: no page without the token can write it.
std::string part_marker(std::string_view token, size_t index);

std::string answer_envelope(const nlohmann::ordered_json& value);

// Strings from this length on travel beside an answer's text rather than in it:
// the page's JSON reader then never reads them.
inline constexpr size_t kLongString = 16 * 1024;

// The answer envelope with each long UTF-8 string written as null and carried
// in `parts` (views into the value), and "at" listing the path within the
// value of each, in order: {"ok":{"a":[null]},"at":[["a",0]]}. With no long
// string, answer_envelope.
struct Envelope {
    std::string text;
    std::vector<std::string_view> parts;
};
Envelope answer_envelope_parts(const nlohmann::ordered_json& value);
// The same for an answer its body wrote itself; the parts are views into it.
struct WrittenAnswer;
Envelope written_envelope(const WrittenAnswer& answer);
std::string error_envelope(std::string_view message);

// True for pages of the app's own origin, corvane://localhost.
bool is_app_origin(std::string_view uri);

// JSON text that never throws on bad UTF-8 (it is replaced).
std::string safe_dump(const nlohmann::json& value);
std::string safe_dump(const nlohmann::ordered_json& value);

// A random secret of 32 hex digits.
std::string make_bridge_token();

}  // namespace corvane
