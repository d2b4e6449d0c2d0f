/*
 * UTF-8 checks, repair, quoting and trimming, all stepping through the text with sequence_at,
 * which judges one sequence by its lead byte and the allowed range of each continuation byte.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the
// length of the maximal ill-formed subpart there.
size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
    const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b = at(i);
    if (b < 0x80) return 1;
    size_t need;
    // Bounds for the first continuation byte only: E0 and F0 raise `lo` to refuse overlong forms,
    // ED lowers `hi` to refuse surrogates, F4 lowers `hi` to refuse values above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
        need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
        need = 2;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        need = 3;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    } else {
        // Continuation bytes, C0, C1 and F5..FF cannot start a sequence: one bad byte.
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // Example: "E2 82" at the end of the text: k=2 runs off the end, so bad=2 and both bytes
        // form one ill-formed subpart.
        if (i + k >= s.size() || at(i + k) < lo || at(i + k) > hi) {
            bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xbf;
    }
    return need + 1;
}

}  // namespace

bool is_utf8(std::string_view s) {
    size_t bad = 0;
    for (size_t i = 0; i < s.size();) {
        // Plain ASCII, the common case, is passed eight bytes at a time.
        while (i + 8 <= s.size()) {
            uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == s.size()) break;
        size_t n = sequence_at(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> utf8_error(std::string_view s) {
    size_t bad = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = sequence_at(s, i, bad);
        if (n == 0) {
            const auto lead = static_cast<uint8_t>(s[i]);
            // The bad run reaching the end means more bytes could have completed it.
            if (lead >= 0xc2 && lead <= 0xf4 && i + bad >= s.size())
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
                   std::to_string(i);
        }
        i += n;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
    if (is_utf8(s)) return std::string(s);
    std::string out;
    // Each replacement is 3 bytes for at least 1 dropped, so the output can grow past the input.
    out.reserve(s.size() + 8);
    size_t bad = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = sequence_at(s, i, bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xef\xbf\xbd");
            // Example: "E2 82 41" gives one U+FFFD for the two-byte subpart, then "A".
            i += bad;
        }
    }
    return out;
}

size_t shown_length(std::string_view s) {
    if (s.size() <= kShownBytes) return s.size();
    size_t end = 0, bad = 0;
    while (end < s.size()) {
        size_t n = sequence_at(s, end, bad);
        // A sequence that would cross kShownBytes is left out whole: a 4-byte character at
        // 198..201 stops the loop with end=198.
        if (n == 0) n = bad;
        if (end + n > kShownBytes) break;
        end += n;
    }
    return end;
}

std::string shown_text(std::string_view s) {
    const size_t keep = shown_length(s);
    // Only short text is kept whole, since past 200 bytes `keep` is at most 200.
    if (keep == s.size()) return utf8_lossy(s);
    return utf8_lossy(s.substr(0, keep)) + "... (" + std::to_string(s.size()) + " bytes)";
}

namespace {

// Length of the white-space character at the start of `s`, or 0.
size_t space_at_start(std::string_view s) {
    // Reads past the end give 0, which matches no lead byte.
    auto b = [&](size_t k) { return k < s.size() ? static_cast<uint8_t>(s[k]) : 0; };
    if (s.empty()) return 0;
    if (b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r')) return 1;
    if (b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (b(0) == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
    if (b(0) == 0xe2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
        return 3;
    if (b(0) == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
    if (b(0) == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

// Length of the white-space character at the end of `s`, or 0.
size_t space_at_end(std::string_view s) {
    // Tries the last 1, 2 and 3 bytes as a whole space character, e.g. a trailing "E3 80 80"
    // (U+3000) with n=3.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at_start(s.substr(s.size() - n)) == n) return n;
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (size_t n = space_at_start(text))
        text.remove_prefix(n);
    while (size_t n = space_at_end(text))
        text.remove_suffix(n);
    return text;
}

}  // namespace corvane
