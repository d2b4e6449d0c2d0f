/*
 * Turns hex text into bytes and back for the tools. Parsing takes digit pairs in either case, with
 * blanks allowed only between bytes.
 */
#include "hex.hpp"

namespace afsk::tools {

namespace {

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r') {
            // A blank inside a pair, as in "a 5", makes the whole line fail.
            if (high >= 0) return std::nullopt;
            continue;
        }
        int v = digit(c);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            // The first digit is the high nibble, so "a5" gives 0xa5.
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A leftover odd digit fails as well.
    if (high >= 0) return std::nullopt;
    return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

}  // namespace afsk::tools
