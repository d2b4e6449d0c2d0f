#pragma once
// JSON text as the host writes it for the page: as nlohmann's writer gives
// it without ASCII escaping, bytes that are not UTF-8 replaced.

#include <string>
#include <string_view>

namespace corvane {

// `s` as a JSON string, quotes included, appended to `out`.
void append_json_string(std::string& out, std::string_view s);

// `d` in nlohmann's shortest form; null when it is not finite.
void append_json_number(std::string& out, double d);

}  // namespace corvane
