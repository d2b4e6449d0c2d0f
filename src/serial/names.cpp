/*
 * Builds natural sort keys for port names, and parses and prints Bluetooth addresses, using
 * ASCII-only character tests that ignore the locale.
 */
#include "serial/names.hpp"

#include <fmt/format.h>

#include <tuple>

namespace corvane {
namespace {

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Compares prefix, then number, then the whole name. COM01 and COM1 tie on the first two, so the
// whole text decides and "COM01" sorts first.
bool operator<(const NaturalKey& a, const NaturalKey& b) {
    // std::string compares as unsigned bytes through char_traits<char>::compare.
    return std::tie(a.prefix, a.number, a.whole) < std::tie(b.prefix, b.number, b.whole);
}

// Example: "com10" gives whole "COM10", prefix "COM" and number 10. A name with no trailing digits
// gets number 0.
NaturalKey natural_key(std::string_view name) {
    NaturalKey key;
    key.whole.reserve(name.size());
    for (char c : name)
        key.whole.push_back(ascii_upper(c));
    size_t digits_at = name.size();
    while (digits_at > 0 && is_digit(name[digits_at - 1]))
        --digits_at;
    key.prefix = key.whole.substr(0, digits_at);
    uint64_t number = 0;
    for (size_t i = digits_at; i < name.size(); ++i) {
        const uint64_t d = static_cast<uint64_t>(name[i] - '0');
        // If the next digit would overflow 64 bits, the number becomes 0. A 21-digit suffix
        // therefore sorts as 0.
        if (number > (UINT64_MAX - d) / 10) {
            number = 0;
            break;
        }
        number = number * 10 + d;
    }
    key.number = number;
    return key;
}

// Trims whitespace at both ends and skips '-' and ':' anywhere. Exactly 12 hex digits must remain,
// e.g. "00:1a:7D-DA:71:13" gives bytes 00 1A 7D DA 71 13.
std::optional<BtAddress> parse_bt_address(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    std::string hex;
    for (char c : text) {
        if (c == '-' || c == ':') continue;
        // A 13th digit or any other character fails here, before the length check.
        if (hex_value(c) < 0 || hex.size() == 12) return std::nullopt;
        hex.push_back(c);
    }
    if (hex.size() != 12) return std::nullopt;
    BtAddress out{};
    for (size_t i = 0; i < 6; ++i)
        out[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
    return out;
}

std::string bt_address_text(const BtAddress& a) {
    // Two upper-case hex digits per byte, separated by colons.
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0], a[1], a[2], a[3], a[4],
                       a[5]);
}

}  // namespace corvane
