#pragma once

#include <string>
#include <string_view>

namespace corvane {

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

}  // namespace corvane
