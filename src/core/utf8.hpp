#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Equal when only ASCII letters' case differs (names, header fields, pragmas).
inline bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart), so it can always be written as JSON.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The most bytes of an outside value (a name, a host, a URL) that a message
// text quotes.
inline constexpr size_t kShownBytes = 200;

// `text` as a message quotes it: whole (as valid UTF-8) when it fits in
// kShownBytes, else its first whole characters within that followed by
// "... ({} bytes)" with its full length.
std::string shown_text(std::string_view text);

// How many leading bytes of `text` shown_text keeps: all of it when it fits,
// else the whole characters within kShownBytes.
size_t shown_length(std::string_view text);

// Why the bytes are not UTF-8 ("invalid utf-8 sequence of {} bytes from index {}",
// "incomplete utf-8 byte sequence from index {}"), or nothing when they are.
std::optional<std::string> utf8_error(std::string_view bytes);

// The text without Unicode white space (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace corvane
