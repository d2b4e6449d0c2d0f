#include "window/bridge_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>

#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "router.hpp"

namespace corvane {

using json = nlohmann::json;

namespace {

// Bytes a JSON string carries as they are; the rest are escaped, and bytes
// from 0x80 up are taken as they are once the whole text is known to be UTF-8.
constexpr std::array<bool, 256> kAsIs = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
        t[c] = c != '"' && c != '\\';
    return t;
}();

// The text as nlohmann writes it (no ASCII escaping, bad UTF-8 replaced), but
// in whole runs rather than a byte at a time. False, with nothing written,
// for text that is not UTF-8: nlohmann's own writer then replaces its faults.
bool append_string(std::string& out, std::string_view s) {
    // The common text, plain bytes only, goes in one piece.
    size_t plain = 0;
    while (plain < s.size() && kAsIs[static_cast<uint8_t>(s[plain])])
        ++plain;
    if (plain == s.size()) {
        const size_t at = out.size();
        out.resize(at + s.size() + 2);
        char* p = out.data() + at;
        p[0] = '"';
        if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        return true;
    }
    const size_t start = out.size();
    out.reserve(start + s.size() + 2);
    out += '"';
    bool checked = false;
    for (size_t i = 0; i < s.size();) {
        const size_t run = i;
        while (i < s.size() && kAsIs[static_cast<uint8_t>(s[i])])
            ++i;
        out.append(s.data() + run, i - run);
        if (i == s.size()) break;
        const auto c = static_cast<uint8_t>(s[i]);
        if (c >= 0x80) {
            if (!checked && !is_utf8(s)) {
                out.resize(start);
                return false;
            }
            checked = true;
            const size_t wide = i;
            while (i < s.size() && static_cast<uint8_t>(s[i]) >= 0x80)
                ++i;
            out.append(s.data() + wide, i - wide);
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += fmt::format("\\u{:04x}", c);
        }
    }
    out += '"';
    return true;
}

// Long strings taken out of an answer's text, and where each goes.
struct Parts {
    std::vector<std::string_view>* strings;
    std::string at;                 // the paths as JSON arrays, comma separated
    std::vector<std::string> path;  // the JSON text of each key or index down to here
    size_t unwritable = 0;          // keys on the path that are not UTF-8
};

template <class J>
void append_json(std::string& out, const J& v, Parts* parts = nullptr) {
    switch (v.type()) {
        case J::value_t::string: {
            const auto& s = v.template get_ref<const std::string&>();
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
            if (!append_string(out, s)) out += v.dump(-1, ' ', false, J::error_handler_t::replace);
            return;
        }
        case J::value_t::object: {
            out += '{';
            bool first = true;
            // The members straight from the container: nlohmann's iterators cost more.
            for (const auto& [key, value] : v.template get_ref<const typename J::object_t&>()) {
                if (!first) out += ',';
                first = false;
                const size_t key_at = out.size();
                const bool plain = append_string(out, key);
                if (!plain) out += J(key).dump(-1, ' ', false, J::error_handler_t::replace);
                if (parts) {
                    parts->path.push_back(out.substr(key_at));
                    parts->unwritable += plain ? 0 : 1;
                }
                out += ':';
                append_json(out, value, parts);
                if (parts) {
                    parts->path.pop_back();
                    parts->unwritable -= plain ? 0 : 1;
                }
            }
            out += '}';
            return;
        }
        case J::value_t::array: {
            out += '[';
            size_t index = 0;
            for (const auto& e : v.template get_ref<const typename J::array_t&>()) {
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
        case J::value_t::number_float: {
            // nlohmann's own float writer, as dump uses it, without a
            // serializer and a string for each number.
            const double x = v.template get<double>();
            if (!std::isfinite(x)) {
                out += "null";
                return;
            }
            std::array<char, 64> text;
            const char* end = nlohmann::detail::to_chars(text.data(), text.data() + text.size(), x);
            out.append(text.data(), static_cast<size_t>(end - text.data()));
            return;
        }
        default:  // binary: nlohmann's own form
            out += v.dump(-1, ' ', false, J::error_handler_t::replace);
            return;
    }
}

}  // namespace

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

std::string part_marker(std::string_view token, size_t index) {
    return fmt::format("@{}:{}", token, index);
}

namespace {

// Puts each part where its marker stands; every part exactly once.
bool put_parts(json& args, std::string_view token, std::vector<std::string>& parts) {
    const std::string prefix = part_marker(token, 0).substr(0, token.size() + 2);
    std::vector<bool> used(parts.size(), false);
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
        if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) continue;
        size_t index = 0;
        const char* first = s.data() + prefix.size();
        auto r = std::from_chars(first, s.data() + s.size(), index);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size() || index >= parts.size() ||
            used[index] || s != part_marker(token, index))
            return false;
        used[index] = true;
        *node = std::move(parts[index]);
    }
    return std::find(used.begin(), used.end(), false) == used.end();
}

}  // namespace

namespace {

// The message read whole into a value: one reading, in which repeated keys
// are marked for the argument readers and nesting past the limit stops.
Result<BridgeMessage> read_whole(std::string_view text, std::string_view token,
                                 std::vector<std::string> parts) {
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
    json value = args == message.end() ? json::object() : std::move(*args);
    if (!parts.empty() && !put_parts(value, token, parts))
        return fail("the bridge message does not parse");
    return BridgeMessage{std::move(cmd->get_ref<std::string&>()), std::move(value)};
}

// The rare roads of the one-pass reading, out of line: every message runs
// the usual one, and its code is fetched afresh on each call, so it is kept
// to a few lines.
[[gnu::cold, gnu::noinline]] Result<BridgeMessage> refused(const char* message) {
    return fail(message);
}
[[gnu::cold, gnu::noinline]] Result<BridgeMessage> whole_instead(std::string_view text,
                                                                 std::string_view token) {
    return read_whole(text, token, {});
}
// A checked string's body, its escapes decoded.
[[gnu::cold, gnu::noinline]] std::string unescaped(std::string_view body) {
    return jsonread::checked_string(std::string(1, '"').append(body).append(1, '"'));
}
[[gnu::cold, gnu::noinline]] bool unescaped_is(std::string_view body, std::string_view want) {
    return unescaped(body) == want;
}
// Arguments that are not an object: the router reads them as having no keys.
[[gnu::cold, gnu::noinline]] Result<BridgeMessage> with_value_args(std::string_view text,
                                                                   std::string_view token,
                                                                   std::string cmd,
                                                                   std::string_view args) {
    auto v = jsonread::parse_strict(args);
    if (!v) return whole_instead(text, token);
    return BridgeMessage{std::move(cmd), std::move(v).value()};
}

// The message checked in one pass without building it: its arguments object
// stays text. What the check leaves to the full reader is read whole, which
// then gives the same values, or the failure text.
Result<BridgeMessage> read_checked(std::string_view text, std::string_view token) {
    // A message has a few members; many go to the full reader, which finds
    // repeated keys without comparing each pair.
    constexpr size_t kMostMembers = 16;
    // The lists are only looked at here (the arguments' members are copied
    // into their ObjectText): kept per thread, one allocation for the run
    // rather than one per message.
    thread_local std::vector<jsonread::TextMember> members, args;
    bool single_keys = false;
    if (!jsonread::check_object(text, "args", members, args, &single_keys) ||
        members.size() > kMostMembers) [[unlikely]]
        return whole_instead(text, token);
    // The places came from the check: within the text, keys free of escapes.
    const char* const t = text.data();
    const jsonread::TextMember* found[3] = {nullptr, nullptr, nullptr};  // token, cmd, args
    const jsonread::TextMember* const first = members.data();
    const jsonread::TextMember* const last = first + members.size();
    for (const jsonread::TextMember* m = first; m != last; ++m) {
        const jsonread::TextSpan key = m->key;
        for (const jsonread::TextMember* before = first; before != m; ++before)
            if (before->key.size == key.size &&
                std::memcmp(t + before->key.at, t + key.at, key.size) == 0) [[unlikely]]
                return refused("the bridge message does not parse");
        const char* const k = t + key.at;
        if (key.size == 5 && std::memcmp(k, "token", 5) == 0) found[0] = m;
        if (key.size == 3 && std::memcmp(k, "cmd", 3) == 0) found[1] = m;
        if (key.size == 4 && std::memcmp(k, "args", 4) == 0) found[2] = m;
    }
    // A string value without its quotes; the check told which need no decoding.
    auto inner = [t](const jsonread::TextMember& m) {
        return std::string_view(t + m.value.at + 1, m.value.size - 2);
    };
    auto is_string = [t](const jsonread::TextMember* m) { return m && t[m->value.at] == '"'; };
    if (!is_string(found[0]) ||
        !(found[0]->plain ? inner(*found[0]) == token : unescaped_is(inner(*found[0]), token)))
        [[unlikely]]
        return refused("commands are accepted only from the app's own pages");
    if (!is_string(found[1])) [[unlikely]]
        return refused("the bridge message has no command");
    std::string cmd = found[1]->plain ? std::string(inner(*found[1])) : unescaped(inner(*found[1]));
    if (!found[2]) return BridgeMessage{std::move(cmd), jsonread::ObjectText()};
    const std::string_view a(t + found[2]->value.at, found[2]->value.size);
    if (a.front() != '{') [[unlikely]]
        return with_value_args(text, token, std::move(cmd), a);
    // The members' places, from the message's start to the object's.
    const uint32_t start = found[2]->value.at;
    for (auto& member : args) {
        member.key.at -= start;
        member.value.at -= start;
    }
    return BridgeMessage{std::move(cmd), jsonread::ObjectText(a, args, single_keys)};
}

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view token,
                                          std::vector<std::string> parts) {
    // Long strings beside the text go back into the value, so those messages
    // are built; so are long texts, where building costs the bytes once but
    // checking first and building the value later would cost them twice.
    if (parts.empty() && text.size() < kLongString) return read_checked(text, token);
    return read_whole(text, token, std::move(parts));
}

std::string answer_envelope(const nlohmann::ordered_json& value) {
    std::string out;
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
    if (!e.parts.empty()) e.text += ",\"at\":[" + parts.at + "]";
    e.text += '}';
    return e;
}

static_assert(kLongString == kWrittenLongString, "written answers set aside the same strings");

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

Envelope written_envelope(WrittenAnswer&& answer) {
    constexpr std::string_view kOpen = "{\"ok\":", kAt = ",\"at\":[";
    const size_t extra =
        kOpen.size() + 1 + (answer.parts.empty() ? 0 : kAt.size() + answer.at.size() + 1);
    if (answer.text.capacity() < answer.text.size() + extra) return written_envelope(answer);
    Envelope e;
    e.text = std::move(answer.text);
    // Within the buffer's room: the value moved up past the opening, the rest
    // written after it, each in one piece.
    const size_t value = e.text.size();
    e.text.resize(value + extra);
    char* const d = e.text.data();
    std::memmove(d + kOpen.size(), d, value);
    std::memcpy(d, kOpen.data(), kOpen.size());
    char* p = d + kOpen.size() + value;
    if (!answer.parts.empty()) {
        std::memcpy(p, kAt.data(), kAt.size());
        p += kAt.size();
        std::memcpy(p, answer.at.data(), answer.at.size());
        p += answer.at.size();
        *p++ = ']';
    }
    *p = '}';
    e.parts.assign(answer.parts.begin(), answer.parts.end());
    return e;
}

std::string error_envelope(std::string_view message) {
    std::string out = "{\"err\":";
    if (!append_string(out, message)) append_json(out, json(message));
    out += '}';
    return out;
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
