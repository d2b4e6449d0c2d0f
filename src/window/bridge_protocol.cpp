#include "window/bridge_protocol.hpp"

#include <fmt/format.h>

#include <random>

#include "core/json_read.hpp"

namespace corvane {

using json = nlohmann::json;

std::string safe_dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string safe_dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view token) {
    // One reading for the whole message: repeated keys are marked for the
    // argument readers, and nesting past the limit stops here.
    auto parsed = jsonread::parse_strict(text);
    if (!parsed) {
        if (parsed.error() == jsonread::nesting_text()) return std::move(parsed).take_error();
        return fail("the bridge message does not parse");
    }
    json& message = *parsed;
    if (!message.is_object() || !jsonread::repeated_keys(message).empty())
        return fail("the bridge message does not parse");
    auto t = message.find("token");
    if (t == message.end() || !t->is_string() || t->get_ref<const std::string&>() != token)
        return fail("commands are accepted only from the app's own pages");
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return fail("the bridge message has no command");
    auto args = message.find("args");
    return BridgeMessage{std::move(cmd->get_ref<std::string&>()),
                         args == message.end() ? json::object() : std::move(*args)};
}

std::string answer_envelope(const nlohmann::ordered_json& value) {
    return "{\"ok\":" + safe_dump(value) + "}";
}

std::string error_envelope(std::string_view message) {
    return "{\"err\":" + safe_dump(json(message)) + "}";
}

bool is_app_origin(std::string_view uri) {
    constexpr std::string_view kOrigin = "corvane://localhost";
    if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
    auto rest = uri.substr(kOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string make_bridge_token() {
    std::random_device rd;
    std::string token;
    for (int i = 0; i < 4; ++i)
        token += fmt::format("{:08x}", rd());
    return token;
}

}  // namespace corvane
