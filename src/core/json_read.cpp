/*
 * Turns nlohmann JSON values into typed results whose error texts name the value found and the
 * type expected. parse_strict builds the tree through a SAX handler that caps nesting and, besides
 * keeping the last of repeated keys, records them in a hidden member that check_plain,
 * repeated_keys and Record::read consult. Record maps a struct's fields onto an object's members
 * or an array's positions, keeping pointers into the parsed value, so that value must outlive the
 * Record.
 */
#include "core/json_read.hpp"

#include "core/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace corvane::jsonread {
namespace {

// Objects that repeated a key carry this member: a list of the repeated keys.
// No JSON text can produce it, since it is not valid UTF-8.
const std::string kDuplicates =
    "\xff"
    "duplicates";

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Shortest text that reads back as the same double, never in exponent form,
// and always with a decimal point.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[400];
    // Fixed notation never uses an exponent, and without a precision to_chars gives the shortest
    // digits that read back the same; 1e20 prints as 100000000000000000000 and then gains ".0".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, ec == std::errc{} ? end : buf);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

template <class I>
Result<I> as_integer(const json& v, std::string_view name) {
    // Unsigned comes first because nlohmann's is_number_integer is also true for unsigned values;
    // parsed non-negative literals are unsigned, so 300 read as u8 fails here as an invalid value.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            return fail(invalid_value(v, name));
        return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        // For unsigned targets a negative value fails before the cast, so -1 read as u8 gives
        // "invalid value: integer `-1`, expected u8".
        if constexpr (std::is_unsigned_v<I>) {
            if (i < 0) return fail(invalid_value(v, name));
            if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
                return fail(invalid_value(v, name));
        } else {
            if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
                i > static_cast<int64_t>(std::numeric_limits<I>::max()))
                return fail(invalid_value(v, name));
        }
        return static_cast<I>(i);
    }
    // Floats are never truncated: 1.5 read as i32 fails as an invalid type.
    return fail(invalid_type(v, name));
}

}  // namespace

std::string unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<uint64_t>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<int64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case json::value_t::string: {
            // A page's value may be megabytes long: quote its start only.
            const auto& text = v.get_ref<const std::string&>();
            // When shown_length keeps the whole text it is quoted in full; otherwise only its
            // first `keep` bytes are quoted, followed by the full byte count.
            const size_t keep = shown_length(text);
            if (keep == text.size()) return "string " + quote(text);
            return fmt::format("string {}... ({} bytes)", quote(text.substr(0, keep)), text.size());
        }
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}

Result<std::string> as_string(const json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Result<bool> as_bool(const json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<uint8_t> as_u8(const json& v) {
    return as_integer<uint8_t>(v, "u8");
}
Result<uint16_t> as_u16(const json& v) {
    return as_integer<uint16_t>(v, "u16");
}
Result<uint32_t> as_u32(const json& v) {
    return as_integer<uint32_t>(v, "u32");
}
Result<uint64_t> as_u64(const json& v) {
    return as_integer<uint64_t>(v, "u64");
}
Result<int32_t> as_i32(const json& v) {
    return as_integer<int32_t>(v, "i32");
}
Result<int64_t> as_i64(const json& v) {
    return as_integer<int64_t>(v, "i64");
}

Result<double> as_f64(const json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
}

Result<float> as_f32(const json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f32"));
    return static_cast<float>(v.get<double>());
}

Result<std::vector<std::string>> as_strings(const json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // Stops at the first non-string element, naming it in the error.
        if (!e.is_string()) return fail(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<json> as_array(const json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    return v;
}

namespace {

// Builds the value as nlohmann's own DOM reader does, with a stack in place
// of recursion, moving each string in rather than copying it, marking objects
// that repeat a key, and stopping at the first level past the limit.
class StrictBuilder {
  public:
    explicit StrictBuilder(json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) { return put(std::move(v)); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        json& object = *stack_[depth_ - 1];
        // try_emplace leaves the key alone when it is there already.
        auto [it, fresh] = object.get_ref<json::object_t&>().try_emplace(std::move(k));
        if (!fresh) {
            // k still holds the name because try_emplace does not move from it when the key
            // exists, and push_back turns the absent member into an array first; {"a":1,"a":2}
            // ends as a:2 with the hidden list ["a"].
            object[kDuplicates].push_back(k);
            it->second = nullptr;  // the later value replaces it, as a plain parse does
        }
        // The next value event writes through slot_, since an object's child has no array to
        // append to.
        slot_ = &it->second;
        return true;
    }

    // Returning false makes sax_parse stop and return false.
    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        error_ = e.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    const std::string& error() const { return error_; }

  private:
    // A pointer returned for an array element is used only until that element closes; no sibling
    // is appended before then, so the parent vector never moves it while it is in use.
    template <class V>
    json* place(V&& v) {
        if (depth_ == 0) {
            root_ = json(std::forward<V>(v));
            return &root_;
        }
        json& parent = *stack_[depth_ - 1];
        if (parent.is_array()) {
            auto& array = parent.get_ref<json::array_t&>();
            array.emplace_back(std::forward<V>(v));
            return &array.back();
        }
        *slot_ = json(std::forward<V>(v));
        return slot_;
    }
    template <class V>
    bool put(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    bool open(json::value_t type) {
        // Refusing the open ends the parse: exactly kMaxNesting nested containers are allowed, and
        // the next one sets too_deep_.
        if (depth_ >= kMaxNesting) {
            too_deep_ = true;
            return false;
        }
        json* opened = place(type);
        stack_[depth_++] = opened;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    json& root_;
    std::array<json*, kMaxNesting> stack_{};  // the open containers, innermost last
    size_t depth_ = 0;
    json* slot_ = nullptr;
    bool too_deep_ = false;
    std::string error_;
};

}  // namespace

std::string nesting_text() {
    return fmt::format("the JSON nests deeper than {} levels", kMaxNesting);
}

Result<json> parse_strict(std::string_view text) {
    json out;
    StrictBuilder builder(out);
    const bool done = json::sax_parse(text.data(), text.data() + text.size(), &builder);
    // Checked before `done`, because refusing a level also makes sax_parse return false, with no
    // error text recorded.
    if (builder.too_deep()) return fail(nesting_text());
    if (!done) return fail(builder.error().empty() ? "the text is not JSON" : builder.error());
    return out;
}

// The views point into the object's hidden list, so they last only while the object is unchanged.
std::vector<std::string_view> repeated_keys(const json& object) {
    std::vector<std::string_view> keys;
    if (!object.is_object()) return keys;
    auto dup = object.find(kDuplicates);
    if (dup == object.end()) return keys;
    for (const auto& k : *dup)
        keys.push_back(k.get_ref<const std::string&>());
    return keys;
}

Result<void> check_plain(const json& v) {
    // Each entry: a container and its depth (the value itself is 1).
    std::vector<std::pair<const json*, size_t>> todo;
    if (v.is_structured()) todo.emplace_back(&v, 1);
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        // Depth counts as in StrictBuilder, so any value parse_strict accepted passes this test.
        if (depth > kMaxNesting) return fail(nesting_text());
        if (node->is_object()) {
            // Reports the first entry of the first object found with a repeated key; the walk is
            // last-in first-out, so that need not be the earliest in the text.
            if (auto dup = node->find(kDuplicates); dup != node->end() && !dup->empty())
                return fail(
                    fmt::format("duplicate field `{}`", (*dup)[0].get_ref<const std::string&>()));
        }
        for (const auto& child : *node)
            if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
    return ok();
}

Result<Record> Record::read(const json& v, std::string_view name, std::vector<FieldSpec> fields) {
    Record rec;
    if (v.is_object()) {
        // Only a repeated key that is one of the fields fails; repeats of other members are
        // ignored.
        if (auto dup = v.find(kDuplicates); dup != v.end()) {
            for (const auto& key : *dup)
                for (const auto& f : fields)
                    if (key.get_ref<const std::string&>() == f.name)
                        return fail(fmt::format("duplicate field `{}`", f.name));
        }
        for (const auto& f : fields) {
            auto it = v.find(std::string(f.name));
            const json* value = it == v.end() ? nullptr : &*it;
            // An explicit null counts as absent for an optional field but stays a present null
            // value for a required one.
            if (value && value->is_null() && !f.required) value = nullptr;
            if (!value && f.required) return fail(fmt::format("missing field `{}`", f.name));
            rec.values_.emplace_back(f.name, value);
        }
        return rec;
    }
    if (v.is_array()) {
        for (size_t i = 0; i < fields.size(); ++i) {
            // Fields match by position, and missing trailing optional fields read as absent: with
            // a and b required and c optional, [1,2] reads, [1] fails as invalid length 1, and
            // [1,2,3,4] fails below as invalid length 4.
            const json* value = i < v.size() ? &v[i] : nullptr;
            if (value && value->is_null() && !fields[i].required) value = nullptr;
            if (i >= v.size() && fields[i].required) {
                return fail(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                        name, fields.size()));
            }
            rec.values_.emplace_back(fields[i].name, value);
        }
        if (v.size() > fields.size()) {
            return fail(
                fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        }
        return rec;
    }
    return fail(invalid_type(v, fmt::format("struct {}", name)));
}

Result<Record> Record::read_object(const json& v, std::string_view name,
                                   std::vector<FieldSpec> fields) {
    // Unlike read, refuses the array form.
    if (!v.is_object()) return fail(invalid_type(v, fmt::format("struct {}", name)));
    return read(v, name, std::move(fields));
}

const json* Record::get(std::string_view field) const {
    // A linear search; it returns null for an unknown name as well as for an absent or null
    // optional field.
    for (const auto& [name, value] : values_)
        if (name == field) return value;
    return nullptr;
}

}  // namespace corvane::jsonread
