#include "db/params_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/json_read.hpp"

namespace corvane {

namespace {

constexpr char kBlobShape[] = "expected { bytes: string } for a BLOB parameter";

// A checked string's text, quotes included, as its bytes.
std::string_view string_body(std::string_view quoted) {
    return quoted.substr(1, quoted.size() - 2);
}

// The same for a string that holds an escape, decoded.
std::string decoded(std::string_view quoted) {
    return jsonread::checked_string(quoted);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Text from a page rarely holds space between tokens: one test rules it out.
size_t space_end(std::string_view t, size_t i) {
    while (i < t.size() && static_cast<uint8_t>(t[i]) <= ' ' && is_space(t[i]))
        ++i;
    return i;
}

constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

bool is_digit(char c) {
    return static_cast<unsigned>(c - '0') < 10;
}

// A number as the JSON reader holds it: an integer without a sign unsigned
// (binding as a real above the signed range), one with a sign signed, any
// other a double read the way that reader reads it. A number it would read
// otherwise (out of range, or lost to underflow) is left to it.
ParamsText::Step number(std::string_view token, bool whole, SqlValue& out) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (whole && token.front() == '-') {
        int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec != std::errc() || r.ptr != last) return ParamsText::Step::Unsure;
        out.kind = SqlValue::Kind::Integer;
        out.integer = v;
        return ParamsText::Step::Value;
    }
    if (whole) {
        uint64_t u = 0;
        auto r = std::from_chars(first, last, u);
        if (r.ec != std::errc() || r.ptr != last) return ParamsText::Step::Unsure;
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out.kind = SqlValue::Kind::Integer;
            out.integer = static_cast<int64_t>(u);
        } else {
            out.kind = SqlValue::Kind::Real;
            out.real = static_cast<double>(u);
        }
        return ParamsText::Step::Value;
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return ParamsText::Step::Unsure;
    out.kind = SqlValue::Kind::Real;
    out.real = d;
    return ParamsText::Step::Value;
}

}  // namespace

// Where the string at `i_` ends; `escaped` tells whether it holds an escape.
inline std::string_view ParamsText::string(bool& escaped) {
    const size_t at = i_;
    i_ = jsonread::checked_string_end(t_, i_, escaped);
    return {t_.data() + at, i_ - at};
}

ParamsText::Step ParamsText::next(SqlValue& out) {
    i_ = space_end(t_, i_);
    if (i_ < t_.size() && t_[i_] == ',') i_ = space_end(t_, i_ + 1);
    if (i_ >= t_.size() || t_[i_] == ']') return Step::End;
    switch (t_[i_]) {
        case 'n':
            i_ += 4;
            return Step::Value;
        case 't':
            i_ += 4;
            out.kind = SqlValue::Kind::Integer;
            out.integer = 1;
            return Step::Value;
        case 'f':
            i_ += 5;
            out.kind = SqlValue::Kind::Integer;
            out.integer = 0;
            return Step::Value;
        case '"': {
            bool escaped = false;
            const std::string_view quoted = string(escaped);
            if (!escaped) {
                out.kind = SqlValue::Kind::Text;
                out.text = string_body(quoted);
            } else {
                const std::string s = decoded(quoted);
                out = SqlValue::of_owned_text(Bytes(s.begin(), s.end()));
            }
            return Step::Value;
        }
        case '[':
            return failed("array is not a valid SQL parameter");
        case '{':
            return blob(out);
        default:
            return number_at(out);
    }
}

// A number, read as its digits are stepped. The common forms are read here:
// an integer of at most 18 digits, and a decimal without an exponent of at
// most 15 digits, one of them after its point (its digits and its power of
// ten are both doubles held exactly, and their quotient is rounded once, as
// from_chars rounds the decimal itself). Any other is read from its whole
// text the way the JSON reader reads it.
ParamsText::Step ParamsText::number_at(SqlValue& out) {
    // Through locals: stepping the member would store it every byte.
    const char* const start = t_.data() + i_;
    const char* const end = t_.data() + t_.size();
    const char* p = start;
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* const digits_start = p;
    uint64_t digits = 0;
    for (; p != end && is_digit(*p); ++p)
        digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    const size_t whole_digits = static_cast<size_t>(p - digits_start);
    if (p == end || (*p != '.' && *p != 'e' && *p != 'E')) {
        i_ = static_cast<size_t>(p - t_.data());
        if (whole_digits > 18) return number(t_.substr(start - t_.data(), p - start), true, out);
        out.kind = SqlValue::Kind::Integer;
        out.integer = negative ? -static_cast<int64_t>(digits) : static_cast<int64_t>(digits);
        return Step::Value;
    }
    if (*p == '.') {
        const char* const point = p++;
        for (; p != end && is_digit(*p); ++p)
            digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        const size_t after_point = static_cast<size_t>(p - point - 1);
        if ((p == end || (*p != 'e' && *p != 'E')) && whole_digits + after_point <= 15) {
            i_ = static_cast<size_t>(p - t_.data());
            const double v = static_cast<double>(digits) / kPowers[after_point];
            out.kind = SqlValue::Kind::Real;
            out.real = negative ? -v : v;
            return Step::Value;
        }
    }
    for (; p != end; ++p) {
        const char c = *p;
        if (!is_digit(c) && c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') break;
    }
    i_ = static_cast<size_t>(p - t_.data());
    return number(t_.substr(start - t_.data(), p - start), false, out);
}

// An object: a BLOB when its "bytes" member is a string (the last such member
// counts, as in the value the JSON reader builds; others are ignored).
ParamsText::Step ParamsText::blob(SqlValue& out) {
    std::string_view bytes;  // the value of the last "bytes" member
    bool bytes_escaped = false;
    i_ = space_end(t_, i_ + 1);
    while (i_ < t_.size() && t_[i_] == '"') {
        // The key as a page writes it is taken whole: its closing quote has
        // no backslash before it.
        bool named = t_.size() - i_ >= 7 && std::memcmp(t_.data() + i_, "\"bytes\"", 7) == 0;
        if (named) {
            i_ += 7;
        } else {
            bool key_escaped = false;
            const std::string_view key = string(key_escaped);
            named = key_escaped && decoded(key) == "bytes";
        }
        i_ = space_end(t_, space_end(t_, i_) + 1);  // past the colon
        if (i_ < t_.size() && t_[i_] == '"') {
            bool escaped = false;
            const std::string_view value = string(escaped);
            if (named) {
                bytes = value;
                bytes_escaped = escaped;
            }
        } else {
            const size_t end = jsonread::checked_value_end(t_, i_);
            if (named) bytes = {};
            i_ = end;
        }
        i_ = space_end(t_, i_);
        if (i_ < t_.size() && t_[i_] == ',') i_ = space_end(t_, i_ + 1);
    }
    ++i_;  // the closing brace
    if (bytes.empty()) return failed(kBlobShape);
    out.kind = SqlValue::Kind::Blob;
    if (!bytes_escaped && decoded_capacity(bytes.size() - 2) <= scratch_.size()) {
        auto n = decode_payload_to(string_body(bytes), scratch_.data());
        if (!n) return failed(std::move(n).take_error().message);
        out.bytes = scratch_.first(*n);
        scratch_ = scratch_.subspan(*n);
        return Step::Value;
    }
    auto blob = bytes_escaped ? decode_payload(decoded(bytes)) : decode_payload(string_body(bytes));
    if (!blob) return failed(std::move(blob).take_error().message);
    out.blob = std::move(blob).value();
    out.bytes = out.blob;
    return Step::Value;
}

}  // namespace corvane
