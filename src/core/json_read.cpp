#include "core/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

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
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, ec == std::errc{} ? end : buf);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

template <class I>
Result<I> as_integer(const json& v, std::string_view name) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            return fail(invalid_value(v, name));
        return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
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
        case json::value_t::string:
            return "string " + quote(v.get_ref<const std::string&>());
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
        if (!e.is_string()) return fail(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<json> as_array(const json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    return v;
}

Result<json> parse_strict(std::string_view text) {
    // One set of seen keys per open object; a repeat is remembered and written
    // into the object when it closes.
    struct Frame {
        std::set<std::string> seen;
        std::vector<std::string> repeated;
    };
    std::vector<Frame> frames;
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                frames.emplace_back();
                break;
            case json::parse_event_t::key: {
                auto& f = frames.back();
                const auto& key = parsed.get_ref<const std::string&>();
                if (!f.seen.insert(key).second) f.repeated.push_back(key);
                break;
            }
            case json::parse_event_t::object_end: {
                auto& f = frames.back();
                if (!f.repeated.empty() && parsed.is_object()) parsed[kDuplicates] = f.repeated;
                frames.pop_back();
                break;
            }
            default:
                break;
        }
        return true;
    };
    json out = json::parse(text.begin(), text.end(), callback, false);
    if (out.is_discarded()) {
        try {
            json discard = json::parse(text.begin(), text.end());
        } catch (const json::parse_error& e) {
            return fail(e.what());
        }
        return fail("the text is not JSON");
    }
    return out;
}

Result<Record> Record::read(const json& v, std::string_view name, std::vector<FieldSpec> fields) {
    Record rec;
    if (v.is_object()) {
        if (auto dup = v.find(kDuplicates); dup != v.end()) {
            for (const auto& key : *dup)
                for (const auto& f : fields)
                    if (key.get_ref<const std::string&>() == f.name)
                        return fail(fmt::format("duplicate field `{}`", f.name));
        }
        for (const auto& f : fields) {
            auto it = v.find(std::string(f.name));
            const json* value = it == v.end() ? nullptr : &*it;
            if (value && value->is_null() && !f.required) value = nullptr;
            if (!value && f.required) return fail(fmt::format("missing field `{}`", f.name));
            rec.values_.emplace_back(f.name, value);
        }
        return rec;
    }
    if (v.is_array()) {
        for (size_t i = 0; i < fields.size(); ++i) {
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

const json* Record::get(std::string_view field) const {
    for (const auto& [name, value] : values_)
        if (name == field) return value;
    return nullptr;
}

}  // namespace corvane::jsonread
