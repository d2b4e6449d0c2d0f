#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The text with each ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart), so it can always be written as JSON.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace corvane
