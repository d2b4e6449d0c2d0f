#pragma once
// Bluetooth UUID text: any usual form in, 36 lower-case characters out.

#include <string>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane {

// 4 or 8 hex digits (on the Bluetooth base UUID), 32 hex digits, or the
// dashed 36-character form, with optional braces and blanks around.
// Failure: "'{}' is not a Bluetooth UUID".
Result<std::string> parse_ble_uuid(std::string_view text);

}  // namespace corvane
