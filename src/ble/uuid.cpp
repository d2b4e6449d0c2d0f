/*
 * Parses Bluetooth UUID text into the dashed, lower-case 36-character form. Blanks and then braces
 * are trimmed from both ends, and letters are lowered. The remaining length chooses the form: 4 or
 * 8 digits are placed on the base UUID, 32 digits gain dashes, and 36 characters are checked group
 * by group.
 */
#include "ble/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane {

namespace {

constexpr std::string_view kBaseSuffix = "-0000-1000-8000-00805f9b34fb";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<std::string> parse_ble_uuid(std::string_view text) {
    auto refuse = [&] { return fail(fmt::format("'{}' is not a Bluetooth UUID", text)); };
    std::string_view t = text;
    while (!t.empty() && is_blank(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && is_blank(t.back()))
        t.remove_suffix(1);
    // Braces are stripped one side at a time, so an unbalanced one such as "{180d" is accepted
    // too.
    while (!t.empty() && t.front() == '{')
        t.remove_prefix(1);
    while (!t.empty() && t.back() == '}')
        t.remove_suffix(1);
    std::string s(t);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    switch (s.size()) {
        case 4:
            if (!all_hex(s)) return refuse();
            // Example: "180D" becomes 0000180d-0000-1000-8000-00805f9b34fb.
            return "0000" + s + std::string(kBaseSuffix);
        case 8:
            if (!all_hex(s)) return refuse();
            return s + std::string(kBaseSuffix);
        case 32:
            if (!all_hex(s)) return refuse();
            return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4),
                               s.substr(16, 4), s.substr(20));
        case 36: {
            static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
            size_t pos = 0;
            for (size_t i = 0; i < 5; ++i) {
                size_t end = pos + kGroups[i];
                if (!all_hex(std::string_view(s).substr(pos, kGroups[i]))) return refuse();
                // A dash must follow each of the first four groups; pos then steps past it.
                if (i < 4 && s[end] != '-') return refuse();
                pos = end + 1;
            }
            return s;
        }
        default:
            return refuse();
    }
}

}  // namespace corvane
