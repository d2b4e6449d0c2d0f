/*
 * Turns answers into the text sent to the page and reads the page's messages back. Answers are
 * written as {"ok":value} or {"err":text}; with parts, each long UTF-8 string is left out as null
 * and listed beside the text, its place given in an "at" list of paths. Messages go the other way:
 * one strict parse checks the token and command, then put_parts swaps each "@token:index" marker
 * for its string. is_app_origin and make_bridge_token supply the origin test and the token that
 * the bridge checks each message against.
 */
#include "window/bridge_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "router.hpp"

namespace corvane {

using json = nlohmann::json;

namespace {

// Long strings taken out of an answer's text, and where each goes.
struct Parts {
    // Views into the strings of the value being written, so they are valid only while that value
    // lives.
    std::vector<std::string_view>* strings;
    // For {"a":[1,long]} this becomes ["a",1]: each path is the key's JSON text and the index,
    // joined by commas.
    std::string at;                 // the paths as JSON arrays, comma separated
    std::vector<std::string> path;  // the JSON text of each key or index down to here
    // Non-zero while any key above this point is not UTF-8; strings below it then stay inline.
    size_t unwritable = 0;          // keys on the path that are not UTF-8
};

// Writes JSON without nlohmann's dump. Parts is threaded through the recursion, and each key or
// index is pushed before its value is written and popped after, so the path always leads to the
// current value.
template <class J>
void append_json(std::string& out, const J& v, Parts* parts = nullptr) {
    switch (v.type()) {
        case J::value_t::string: {
            const auto& s = v.template get_ref<const std::string&>();
            // A string of kLongString bytes or more is set aside only when parts are asked for,
            // its path is writable and it is valid UTF-8; any other string is written inline,
            // however long.
            if (parts && s.size() >= kLongString && parts->unwritable == 0 && is_utf8(s)) {
                out += "null";
                if (!parts->at.empty()) parts->at += ',';
                parts->at += '[';
                for (size_t i = 0; i < parts->path.size(); ++i)
                    parts->at += (i ? "," : "") + parts->path[i];
                parts->at += ']';
                parts->strings->push_back(s);
                return;
            }
            append_json_string(out, s);
            return;
        }
        case J::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : v.template get_ref<const typename J::object_t&>()) {
                if (!first) out += ',';
                first = false;
                const size_t key_at = out.size();
                append_json_string(out, key);
                // A key that is not UTF-8 is written with its faults replaced:
                // no path through it can find the place of a long string.
                const bool unwritable = parts && !is_utf8(key);
                if (parts) {
                    // The key exactly as written, quotes and escapes included, so the path matches
                    // the text.
                    parts->path.push_back(out.substr(key_at));
                    parts->unwritable += unwritable ? 1 : 0;
                }
                out += ':';
                append_json(out, value, parts);
                if (parts) {
                    parts->path.pop_back();
                    parts->unwritable -= unwritable ? 1 : 0;
                }
            }
            out += '}';
            return;
        }
        case J::value_t::array: {
            out += '[';
            size_t index = 0;
            for (const auto& e : v) {
                if (index) out += ',';
                if (parts) parts->path.push_back(std::to_string(index));
                append_json(out, e, parts);
                if (parts) parts->path.pop_back();
                ++index;
            }
            out += ']';
            return;
        }
        case J::value_t::null:
            out += "null";
            return;
        case J::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case J::value_t::number_integer: {
            const fmt::format_int text(v.template get<typename J::number_integer_t>());
            out.append(text.data(), text.size());
            return;
        }
        case J::value_t::number_unsigned: {
            const fmt::format_int text(v.template get<typename J::number_unsigned_t>());
            out.append(text.data(), text.size());
            return;
        }
        case J::value_t::number_float:
            append_json_number(out, v.template get<double>());
            return;
        // Binary values take nlohmann's form, with bad bytes replaced rather than thrown on.
        default:  // binary: nlohmann's own form
            out += v.dump(-1, ' ', false, J::error_handler_t::replace);
            return;
    }
}

}  // namespace

// Writes the whole value inline; no strings are set aside.
std::string safe_dump(const json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

std::string safe_dump(const nlohmann::ordered_json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

// For token "ab" and index 3 this gives "@ab:3".
std::string part_marker(std::string_view token, size_t index) {
    return fmt::format("@{}:{}", token, index);
}

namespace {

// Puts each part where its marker stands; every part exactly once.
bool put_parts(json& args, std::string_view token, std::vector<std::string>& parts) {
    // "@" + token + ":" with the index digit cut off, so its length is the token's plus two.
    const std::string prefix = part_marker(token, 0).substr(0, token.size() + 2);
    std::vector<bool> used(parts.size(), false);
    // Walks with an explicit stack; only string leaves are replaced, so the pointers to nodes
    // still waiting stay valid.
    std::vector<json*> todo{&args};
    while (!todo.empty()) {
        json* node = todo.back();
        todo.pop_back();
        if (node->is_structured()) {
            for (auto& child : *node)
                todo.push_back(&child);
            continue;
        }
        if (!node->is_string()) continue;
        const auto& s = node->get_ref<const std::string&>();
        // Strings without the prefix, or equal to the prefix alone, are ordinary text and are left
        // as they are.
        if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) continue;
        size_t index = 0;
        const char* first = s.data() + prefix.size();
        auto r = std::from_chars(first, s.data() + s.size(), index);
        // Rejects trailing text, an index out of range, a second use and any non-canonical form:
        // "@t:01" parses as 1, but part_marker gives "@t:1", so it fails.
        if (r.ec != std::errc() || r.ptr != s.data() + s.size() || index >= parts.size() ||
            used[index] || s != part_marker(token, index))
            return false;
        used[index] = true;
        *node = std::move(parts[index]);
    }
    // A part that no marker asked for also makes the message fail.
    return std::find(used.begin(), used.end(), false) == used.end();
}

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view token,
                                          std::vector<std::string> parts) {
    // One reading, in which repeated keys are marked for the argument readers
    // and nesting past the limit stops.
    auto parsed = jsonread::parse_strict(text);
    if (!parsed) {
        // The nesting failure keeps its own text; every other parse failure gives one message.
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
    // Without args the command gets an empty object; args of any other JSON type are passed on
    // unchanged.
    json value = args == message.end() ? json::object() : std::move(*args);
    // With no parts, strings that look like markers stay plain text.
    if (!parts.empty() && !put_parts(value, token, parts))
        return fail("the bridge message does not parse");
    return BridgeMessage{std::move(cmd->get_ref<std::string&>()), std::move(value)};
}

std::string answer_envelope(const nlohmann::ordered_json& value) {
    std::string out;
    // Reserving space for a short answer means the appends below rarely allocate again.
    out.reserve(128);  // a small answer: one allocation
    out += "{\"ok\":";
    append_json(out, value);
    out += '}';
    return out;
}

Envelope answer_envelope_parts(const nlohmann::ordered_json& value) {
    Envelope e;
    Parts parts{&e.parts, {}, {}, 0};
    e.text.reserve(128);  // a small answer: one allocation
    e.text = "{\"ok\":";
    append_json(e.text, value, &parts);
    // The "at" key is added only when something was set aside, e.g.
    // {"ok":{"a":[1,null]},"at":[["a",1]]}.
    if (!e.parts.empty()) e.text += ",\"at\":[" + parts.at + "]";
    e.text += '}';
    return e;
}

static_assert(kLongString == kWrittenLongString, "written answers set aside the same strings");

// The written answer already holds its text with nulls and its paths, so this only wraps them and
// copies the views to the parts.
Envelope written_envelope(const WrittenAnswer& answer) {
    Envelope e;
    e.text.reserve(answer.text.size() + answer.at.size() + 16);
    e.text += "{\"ok\":";
    e.text += answer.text;
    if (!answer.parts.empty()) {
        e.text += ",\"at\":[";
        e.text += answer.at;
        e.text += ']';
    }
    e.text += '}';
    e.parts.assign(answer.parts.begin(), answer.parts.end());
    return e;
}

// The message is escaped as a JSON string, so any text gives valid JSON.
std::string error_envelope(std::string_view message) {
    std::string out = "{\"err\":";
    append_json_string(out, message);
    out += '}';
    return out;
}

bool is_app_origin(std::string_view uri) {
    constexpr std::string_view kOrigin = "corvane://localhost";
    if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
    auto rest = uri.substr(kOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Four random_device draws, each written as at least eight hex digits.
std::string make_bridge_token() {
    std::random_device rd;
    std::string token;
    for (int i = 0; i < 4; ++i)
        token += fmt::format("{:08x}", rd());
    return token;
}

}  // namespace corvane
