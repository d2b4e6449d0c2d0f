#pragma once
// The SQL values of a params array read from its checked JSON text, without
// building the JSON value: each element gives exactly what json_to_sql_value
// gives for it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <corvane/result.hpp>
#include "db/connection.hpp"

namespace corvane {

class ParamsText {
  public:
    enum class Step {
        Value,   // `out` holds the next element's value
        End,     // no element is left
        Unsure,  // an element this reader leaves to the JSON reader
        Failed,  // take_error() tells why
    };

    // `array` is an array's text as the message check passed it, free of
    // repeated keys; text values view it. Small BLOBs are decoded into
    // `scratch` while it has room, and view it.
    explicit ParamsText(std::string_view array, std::span<uint8_t> scratch = {})
        : t_(array), i_(1), scratch_(scratch) {}

    // The next element into `out`, a null value made for it. Stepping is
    // done once per value, so a failure is kept aside rather than returned.
    Step next(SqlValue& out);
    // After Failed: "array is not a valid SQL parameter", "expected { bytes:
    // string } for a BLOB parameter", "invalid base64: {}".
    Error take_error() { return Error{std::move(error_)}; }

  private:
    std::string_view string(bool& escaped);
    Step blob(SqlValue& out);
    Step number_at(SqlValue& out);
    Step failed(std::string text) {
        error_ = std::move(text);
        return Step::Failed;
    }

    std::string_view t_;
    size_t i_;
    std::span<uint8_t> scratch_;  // what is left of it
    std::string error_;
};

}  // namespace corvane
