#pragma once
// Reading typed values out of JSON with the texts the page expects:
// "invalid type: {what it got}, expected {what was wanted}" and
// "invalid value: ...", plus strict records ("missing field `x`",
// "duplicate field `x`") readable from an object or a list in field order.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

using json = nlohmann::json;

namespace jsonread {

// How a value is named in a type or value failure: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string unexpected(const json& v);

std::string invalid_type(const json& v, std::string_view expected);
std::string invalid_value(const json& v, std::string_view expected);

Result<std::string> as_string(const json& v);
Result<bool> as_bool(const json& v);
Result<uint8_t> as_u8(const json& v);
Result<uint16_t> as_u16(const json& v);
Result<uint32_t> as_u32(const json& v);
Result<uint64_t> as_u64(const json& v);
Result<int32_t> as_i32(const json& v);
Result<int64_t> as_i64(const json& v);
Result<double> as_f64(const json& v);
Result<float> as_f32(const json& v);
Result<std::vector<std::string>> as_strings(const json& v);
// Any JSON array, elements as they are.
Result<json> as_array(const json& v);

// The deepest nesting of arrays and objects taken from outside. Copying,
// comparing and writing JSON recurse once per level, so deeper values are
// refused while reading, before anything recursive touches them.
inline constexpr size_t kMaxNesting = 128;

// "the JSON nests deeper than 128 levels"
std::string nesting_text();

// JSON text parsed the usual way (a repeated key keeps its last value) but
// with each object that repeated a key marked, so that records read from it
// can refuse the repetition. Nesting deeper than kMaxNesting fails with
// nesting_text(); other failures carry the parser's text. Reads without
// recursion.
Result<json> parse_strict(std::string_view text);

// The keys that an object read by parse_strict repeated (none for other values).
std::vector<std::string_view> repeated_keys(const json& object);

// Checks a whole value without recursion, as an argument taken as it is
// must be: a repeated key anywhere in it fails with "duplicate field `{}`",
// nesting deeper than kMaxNesting with nesting_text().
Result<void> check_plain(const json& v);

struct FieldSpec {
    std::string_view name;
    bool required;  // false: absent or null reads as none
};

// One record's fields, looked up by name after the shape checks passed.
class Record {
  public:
    // Fails with "invalid type: {}, expected struct {name}", "missing field `{}`",
    // "duplicate field `{}`", or, for the list form, "invalid length {}, expected
    // struct {name} with {} elements" / "invalid length {}, expected fewer elements in array".
    static Result<Record> read(const json& v, std::string_view name, std::vector<FieldSpec> fields);
    // The same for a record the page gives: an object only. A list is
    // "invalid type: sequence, expected struct {name}", as any other non-object.
    static Result<Record> read_object(const json& v, std::string_view name,
                                      std::vector<FieldSpec> fields);

    // The field's value, or nullptr when it is absent (or null for an optional field).
    const json* get(std::string_view field) const;

    template <class T, class Reader>
    Result<std::optional<T>> optional(std::string_view field, Reader reader) const {
        const json* v = get(field);
        if (!v) return std::optional<T>{};
        auto r = reader(*v);
        if (!r) return std::move(r).take_error();
        return std::optional<T>{std::move(r).value()};
    }
    template <class T, class Reader>
    Result<T> required(std::string_view field, Reader reader) const {
        const json* v = get(field);
        if (!v) return fail("missing field `" + std::string(field) + "`");
        return reader(*v);
    }

  private:
    std::vector<std::pair<std::string_view, const json*>> values_;
};

}  // namespace jsonread
}  // namespace corvane
