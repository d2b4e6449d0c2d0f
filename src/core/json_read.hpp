#pragma once
// Reading typed values out of JSON with the texts the page expects:
// "invalid type: {what it got}, expected {what was wanted}" and
// "invalid value: ...", plus strict records ("missing field `x`",
// "duplicate field `x`") readable from an object or a list in field order.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
// The same, telling whether any object in the value repeated a key.
Result<json> parse_strict(std::string_view text, bool& repeated);

// Where a member of an object stands in the object's text: its key (between
// its quotes, free of escapes) and its value.
struct TextSpan {
    uint32_t at = 0;
    uint32_t size = 0;
};
struct TextMember {
    TextSpan key;
    TextSpan value;
    bool plain = false;  // the value is a string without escapes
};

// Checks the text of one JSON object in a single pass, building nothing: the
// syntax, UTF-8, the nesting limit. True when parse_strict reads it without
// fault; `members` then holds the object's members and `inner` those of the
// object that is the value of its member `inner_key`. False for a fault and
// for forms this pass leaves to parse_strict (an escaped key among the members
// it lists, a surrogate escape, a number it cannot place, a byte order mark,
// nesting past the limit), so that parse_strict decides those.
// `single_keys`, when given, tells whether every object below those two
// levels has at most one key (then none repeats one).
bool check_object(std::string_view text, std::string_view inner_key,
                  std::vector<TextMember>& members, std::vector<TextMember>& inner,
                  bool* single_keys = nullptr);

// The text of a string value that check_object passed, quotes included, as
// the string it stands for.
std::string checked_string(std::string_view quoted);

// True when the text of a value that check_object passed surely repeats no
// key in any of its objects. False for a repetition and for what this pass
// leaves to parse_strict: an escaped key, an object of many keys.
bool repeats_no_key(std::string_view checked);

// Where the string whose opening quote is at `i` in checked text ends (past
// its closing quote); `escaped` is set when it holds an escape.
size_t checked_string_end(std::string_view checked, size_t i, bool& escaped);

// Where the value starting at `i` in checked text ends.
size_t checked_value_end(std::string_view checked, size_t i);

// A JSON object kept as its checked text: a member is found by key and its
// value read from its own text, so only the values asked for are built. The
// members' places and the text share one block on the heap, so a view of the
// text stays good when the object is moved.
class ObjectText {
  public:
    ObjectText();  // {}
    // `text` passed check_object, which gave `members` (their places within
    // `text`); `single_keys`: no object in the members' values has more than
    // one key.
    ObjectText(std::string_view text, std::span<const TextMember> members,
               bool single_keys = false);
    ObjectText(const ObjectText& other);
    ObjectText& operator=(const ObjectText& other);
    ObjectText(ObjectText&&) noexcept = default;
    ObjectText& operator=(ObjectText&&) noexcept = default;
    ~ObjectText() = default;

    std::string_view text() const {
        if (!block_) return "{}";
        return {block_.get() + count_ * sizeof(TextMember), size_};
    }
    // The text of the last member named `key` and how many members have that
    // name (0: none, the text is then empty); `plain`, when given, tells
    // whether that value is a string without escapes.
    std::string_view find(std::string_view key, size_t& count, bool* plain = nullptr) const;
    // The whole object as parse_strict reads it.
    json value() const;
    // True when no object in the members' values can repeat a key.
    bool single_keys() const { return single_keys_; }

  private:
    std::unique_ptr<char[]> block_;  // the members, then the text; none for {}
    uint32_t size_ = 0;              // of the text
    uint32_t count_ = 0;             // of the members
    bool single_keys_ = false;
};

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
