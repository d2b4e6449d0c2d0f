/*
 * Writes strings and numbers as JSON text. Valid UTF-8 is copied in runs of the bytes the table
 * passes, and quote, backslash and control bytes are escaped one at a time. Text that is not UTF-8
 * goes whole through nlohmann's dump with its replace handler. Numbers go through nlohmann's
 * to_chars, and non-finite ones become null.
 */
#include "core/json_write.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

#include "core/utf8.hpp"

namespace corvane {

namespace {

// Bytes a JSON string carries as they are; from 0x80 up once the text is known to be UTF-8.
constexpr std::array<bool, 256> kAsIs = [] {
    std::array<bool, 256> t{};
    // Bytes below 0x20 stay false from the zero-initialised array, so control bytes reach the
    // escape switch. 0x7F passes as it is.
    for (int c = 0x20; c < 0x100; ++c)
        t[c] = c != '"' && c != '\\';
    return t;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    // nlohmann's writer decides how faults are replaced.
    if (!is_utf8(s)) {
        // No indent and ensure_ascii false, so the output matches the fast path except where bytes
        // are replaced.
        out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const size_t run = i;
        // Each pass appends one run of plain bytes and then escapes one byte. For a"b, "a" is
        // appended, then \" is written, then "b" is appended.
        while (i < s.size() && kAsIs[static_cast<uint8_t>(s[i])])
            ++i;
        out.append(s.data() + run, i - run);
        if (i == s.size()) break;
        const auto c = static_cast<uint8_t>(s[i++]);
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
}

void append_json_number(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    std::array<char, 64> text;
    const char* end = nlohmann::detail::to_chars(text.data(), text.data() + text.size(), d);
    out.append(text.data(), static_cast<size_t>(end - text.data()));
}

}  // namespace corvane
