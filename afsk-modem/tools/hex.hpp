#pragma once
// Hex text for the command-line tools.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace afsk::tools {

// Hex digits, spaces allowed between bytes; nothing for anything else.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace afsk::tools
