#include "core/json_read.hpp"

#include "core/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        case json::value_t::string: {
            // A page's value may be megabytes long: quote its start only.
            const auto& text = v.get_ref<const std::string&>();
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

// Bytes a string holds as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
        t[c] = c != '"' && c != '\\';
    return t;
}();

#if defined(__SSE2__)
// The sixteen bytes from `p` that end or break a plain run, as a bit mask:
// those below 0x20, the quote, the backslash and those from 0x80 up. XOR
// with 2 swaps the quote and the space (and 0x21 and 0x23, and bytes below
// 0x20 among themselves), so one signed test finds control bytes, the quote
// and the bytes from 0x80 up, which are negative, together.
[[gnu::always_inline]] inline unsigned stop_mask(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmplt_epi8(_mm_xor_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8(0x21));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, slash)));
}
#endif

// Where the run of plain bytes from `p` ends. Sixteen or eight bytes are
// tested at a time (the usual text of a message is plain); the last few
// bytes of the text are stepped one at a time. The text is read
// through locals: written through members, every byte read would reload them.
[[gnu::always_inline]] inline const char* plain_end(const char* p, const char* const end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time where the machine has the instructions.
    while (end - p >= 16) {
        const unsigned mask = stop_mask(p);
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // A byte below 0x20, a quote or backslash (a zero byte once XORed),
        // or a byte from 0x80 up: each test is exact about whether one is there.
        const uint64_t quote = w ^ (kOnes * '"');
        const uint64_t slash = w ^ (kOnes * '\\');
        const uint64_t stop = (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                               ((slash - kOnes) & ~slash) | w) &
                              kHighs;
        if (stop != 0) {
            // Borrows only run upwards, so the lowest flag marks the first stop.
            if constexpr (std::endian::native == std::endian::little)
                return p + (std::countr_zero(stop) >> 3);
            break;
        }
        p += 8;
    }
    while (p != end && kPlainByte[static_cast<uint8_t>(*p)])
        ++p;
    return p;
}

[[gnu::always_inline]] inline size_t plain_run_end(std::string_view t, size_t i) {
    return static_cast<size_t>(plain_end(t.data() + i, t.data() + t.size()) - t.data());
}

// Where the run of plain bytes from `p` ends, read sixteen bytes at a time
// up to the text's last byte: a run that ends within the last sixteen bytes
// is found in the sixteen bytes that end the text, so a string near the end
// is not stepped in smaller pieces. In a text of fewer than sixteen bytes it
// may stop short of the run's end, at `p`; the caller then steps on.
[[gnu::always_inline]] inline const char* plain_end_whole(const char* p, const char* const begin,
                                                          const char* const end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        const unsigned mask = stop_mask(p);
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
    if (p != end && end - begin >= 16) {
        const unsigned mask = stop_mask(end - 16) >> (16 - (end - p));
        return mask != 0 ? p + std::countr_zero(mask) : end;
    }
    return p;
#else
    (void)begin;
    return plain_end(p, end);
#endif
}

// Where the white space from `i` ends.
[[gnu::always_inline]] inline size_t space_end(std::string_view t, size_t i) {
    const char* p = t.data() + i;
    const char* const end = t.data() + t.size();
    // Messages are mostly written without space: one test settles that.
    if (p != end && static_cast<uint8_t>(*p) > ' ') return i;
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        ++p;
    return static_cast<size_t>(p - t.data());
}

// Four hex digits at `i`, moving past them.
bool read_hex4(std::string_view t, size_t& i, uint32_t& out) {
    if (t.size() - i < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
        const char h = t[i++];
        uint32_t d;
        if (h >= '0' && h <= '9')
            d = static_cast<uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f')
            d = static_cast<uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F')
            d = static_cast<uint32_t>(h - 'A' + 10);
        else
            return false;
        out = out << 4 | d;
    }
    return true;
}

// The escape after a backslash at `i` (a surrogate escape is refused), moving past it.
bool append_escape(std::string_view t, size_t& i, std::string& out) {
    if (i >= t.size()) return false;
    switch (t[i++]) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u': {
            uint32_t cp = 0;
            if (!read_hex4(t, i, cp) || (cp >= 0xd800 && cp <= 0xdfff)) return false;
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xc0 | cp >> 6);
                out += static_cast<char>(0x80 | (cp & 0x3f));
            } else {
                out += static_cast<char>(0xe0 | cp >> 12);
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                out += static_cast<char>(0x80 | (cp & 0x3f));
            }
            return true;
        }
        default:
            return false;
    }
}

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
    bool real(json::number_float_t v) { return put(v); }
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
            repeated_ = true;
            object[kDuplicates].push_back(k);
            it->second = nullptr;  // the later value replaces it, as a plain parse does
        }
        slot_ = &it->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        error_ = e.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    bool repeated() const { return repeated_; }
    const std::string& error() const { return error_; }

  private:
    template <class V>
    json* place(V&& v) {
        if (depth_ == 0) {
            root_ = json(std::forward<V>(v));
            return &root_;
        }
        json& parent = *stack_[depth_ - 1];
        if (parent.is_array()) {
            auto& array = parent.get_ref<json::array_t&>();
            // Most arrays are short: one allocation rather than one per doubling.
            if (array.capacity() == 0) array.reserve(4);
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
    bool repeated_ = false;
    std::string error_;
};

// The common messages read in one pass over the text, for the same builder:
// plain strings are taken in one piece rather than a character at a time.
// Anything it is not sure to read exactly as nlohmann's parser does (an
// error, a surrogate escape, a number out of range, a byte order mark) stops
// it, and the caller reads the text again with that parser, which then gives
// the same value or its own error text.
class FastReader {
  public:
    FastReader(std::string_view text, StrictBuilder& builder) : t_(text), b_(builder) {}

    // False: read it again with nlohmann's parser.
    bool read() {
        // The open containers, innermost last; the builder refuses more than kMaxNesting.
        std::array<bool, kMaxNesting> in_object{};
        size_t depth = 0;
        enum class Next { Value, Key, AfterValue } next = Next::Value;
        for (;;) {
            skip_space();
            if (next == Next::Key) {
                std::string key;
                if (!string(key)) return false;
                skip_space();
                if (!take(':')) return false;
                b_.key(key);
                next = Next::Value;
                continue;
            }
            if (next == Next::AfterValue) {
                if (depth == 0) return i_ == t_.size();
                if (take(',')) {
                    next = in_object[depth - 1] ? Next::Key : Next::Value;
                    continue;
                }
                if (!take(in_object[depth - 1] ? '}' : ']')) return false;
                in_object[depth - 1] ? b_.end_object() : b_.end_array();
                --depth;
                continue;
            }
            if (i_ >= t_.size()) return false;
            const char c = t_[i_];
            if (c == '{' || c == '[') {
                ++i_;
                const bool object = c == '{';
                if (!(object ? b_.start_object(kUnknownSize) : b_.start_array(kUnknownSize)))
                    return false;
                skip_space();
                if (take(object ? '}' : ']')) {
                    object ? b_.end_object() : b_.end_array();
                    next = Next::AfterValue;
                    continue;
                }
                in_object[depth++] = object;
                next = object ? Next::Key : Next::Value;
                continue;
            }
            if (!scalar()) return false;
            next = Next::AfterValue;
        }
    }

  private:
    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

    void skip_space() { i_ = space_end(t_, i_); }
    bool take(char c) {
        if (i_ >= t_.size() || t_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool scalar() {
        const char c = t_[i_];
        if (c == '"') {
            std::string v;
            if (!string(v)) return false;
            b_.string(v);
            return true;
        }
        if (c == 't') return literal("true") && b_.boolean(true);
        if (c == 'f') return literal("false") && b_.boolean(false);
        if (c == 'n') return literal("null") && b_.null();
        return number();
    }

    bool digits() {
        const size_t from = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9')
            ++i_;
        return i_ > from;
    }

    // The JSON number grammar; integers that fit are integers, as nlohmann reads them.
    bool number() {
        const size_t from = i_;
        const bool negative = take('-');
        if (take('0')) {
        } else if (i_ < t_.size() && t_[i_] >= '1' && t_[i_] <= '9') {
            digits();
        } else {
            return false;
        }
        bool fraction = false;
        if (take('.')) {
            if (!digits()) return false;
            fraction = true;
        }
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digits()) return false;
            fraction = true;
        }
        const char* first = t_.data() + from;
        const char* last = t_.data() + i_;
        if (!fraction && negative) {
            json::number_integer_t v{};
            auto r = std::from_chars(first, last, v);
            return r.ec == std::errc() && r.ptr == last && b_.number_integer(v);
        }
        if (!fraction) {
            json::number_unsigned_t v{};
            auto r = std::from_chars(first, last, v);
            return r.ec == std::errc() && r.ptr == last && b_.number_unsigned(v);
        }
        json::number_float_t v{};
        auto r = std::from_chars(first, last, v);
        if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return false;
        return b_.real(v);
    }

    bool escape(std::string& out) { return append_escape(t_, i_, out); }

    // The string at the quote, its plain runs copied whole; UTF-8 must be well formed.
    bool string(std::string& out) {
        if (!take('"')) return false;
        for (;;) {
            const size_t run = i_;
            i_ = plain_run_end(t_, i_);
            out.append(t_.data() + run, i_ - run);
            if (i_ >= t_.size()) return false;
            const auto c = static_cast<uint8_t>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (!escape(out)) return false;
                continue;
            }
            if (c < 0x80) return false;  // a control character
            const size_t from = i_;
            while (i_ < t_.size() && static_cast<uint8_t>(t_[i_]) >= 0x80)
                ++i_;
            const std::string_view wide = t_.substr(from, i_ - from);
            if (!is_utf8(wide)) return false;
            out.append(wide);
        }
    }

    std::string_view t_;
    StrictBuilder& b_;
    size_t i_ = 0;
};

// Checks text as FastReader reads it, building nothing; see check_object.
// One loop over the text through local pointers, each kind of token read in
// one go: a message is checked on every call, so each step per token counts.
class TextChecker {
    static constexpr size_t kPrefetched = 2048;

  public:
    explicit TextChecker(std::string_view text) : t_(text) {}

    bool check(std::string_view inner_key, std::vector<TextMember>& members,
               std::vector<TextMember>& inner) {
        members.clear();
        inner.clear();
        // The offsets are 32 bits wide.
        if (t_.size() > std::numeric_limits<uint32_t>::max()) return false;
        const char* const begin = t_.data();
        const char* const end = begin + t_.size();
        auto at = [begin](const char* q) { return static_cast<uint32_t>(q - begin); };
        // The text's first lines asked for at once: the steps below would
        // otherwise wait for each line of a text not in the cache in turn.
        for (const char* line = begin; line < end && line < begin + kPrefetched; line += 64)
            __builtin_prefetch(line);
        // Whether each open container is an object, outermost first; the
        // innermost one's also in `in_object`.
        std::array<bool, kMaxNesting> object;
        size_t depth = 1;
        object[0] = true;
        bool in_object = true;
        // The outermost object's members are listed, and those of the inner
        // object while it is the one open at depth 2. The listed member whose
        // value is being read at depth 1 and 2, if any: its span is closed
        // when the value ends.
        bool inner_open = false;
        TextMember* open_value[3] = {nullptr, nullptr, nullptr};

        const char* p = skip_space(begin, end);
        if (p == end || *p != '{') return false;
        p = skip_space(p + 1, end);
        if (p != end && *p == '}') return skip_space(p + 1, end) == end;

        // Space is skipped only where a byte below '!' shows there may be
        // some: messages are mostly written without it.
    key:
        if (p == end) return false;
        if (*p != '"') {
            p = skip_space(p, end);
            if (p == end || *p != '"') return false;
        }
        {
            const char* const key = p;
            bool escaped = false;
            p = string_end(p, begin, end, escaped);
            if (!p) return false;
            const auto key_size = static_cast<uint32_t>(p - key - 2);
            if (p == end || *p != ':') {
                p = skip_space(p, end);
                if (p == end || *p != ':') return false;
            }
            p = skip_space(p + 1, end);
            if (depth <= 2 && (depth == 1 || inner_open)) {
                if (escaped) return false;
                std::vector<TextMember>& list = depth == 1 ? members : inner;
                list.push_back({{at(key + 1), key_size}, {at(p), 0}});
                open_value[depth] = &list.back();
            }
        }
    value:
        if (p == end) return false;
        // Strings first: most values are.
        if (*p == '"') {
            bool escaped = false;
            p = string_end(p, begin, end, escaped);
            if (!p) return false;
            if (!escaped && depth <= 2 && open_value[depth]) open_value[depth]->plain = true;
            goto after_value;
        }
        switch (*p) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                p = skip_space(p, end);
                goto value;
            case '{':
            case '[': {
                if (depth >= kMaxNesting) return false;
                const bool is_object = *p == '{';
                if (depth == 1) {
                    inner_open = is_object && !inner_key.empty() &&
                                 key_text(members.back().key) == inner_key;
                    // A repeated key: its last object counts.
                    if (inner_open) inner.clear();
                    open_value[2] = nullptr;
                }
                object[depth++] = is_object;
                in_object = is_object;
                p = skip_space(p + 1, end);
                if (p != end && *p == (is_object ? '}' : ']')) {
                    ++p;
                    in_object = object[--depth - 1];
                    break;
                }
                if (is_object) goto key;
                goto value;
            }
            case 't':
                if (end - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
                p += 4;
                break;
            case 'f':
                if (end - p < 5 || std::memcmp(p, "false", 5) != 0) return false;
                p += 5;
                break;
            case 'n':
                if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
                p += 4;
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                p = number_end(p, end);
                if (!p) return false;
                break;
            default:
                return false;
        }
    after_value:
        // The value that just ended belongs to the container at `depth`.
        if (depth <= 2 && open_value[depth]) {
            TextSpan& value = open_value[depth]->value;
            value.size = at(p) - value.at;
        }
        if (p == end) return false;
        if (static_cast<uint8_t>(*p) <= ' ') {
            p = skip_space(p, end);
            if (p == end) return false;
        }
        if (*p == ',') {
            ++p;
            if (!in_object) goto value;
            // A second key in an object that is not listed.
            if (depth > 2 || (depth == 2 && !inner_open)) several_keys_ = true;
            goto key;
        }
        if (*p != (in_object ? '}' : ']')) return false;
        ++p;
        if (--depth == 0) return skip_space(p, end) == end;
        in_object = object[depth - 1];
        goto after_value;
    }

    // Whether an object outside the two listed levels had more than one key.
    bool several_keys() const { return several_keys_; }

  private:
    std::string_view key_text(TextSpan key) const { return t_.substr(key.at, key.size); }

    [[gnu::always_inline]] static const char* skip_space(const char* p, const char* end) {
        // Messages are mostly written without space: one test settles that.
        if (p != end && static_cast<uint8_t>(*p) > ' ') return p;
        return space_run_end(p, end);
    }
    [[gnu::noinline]] static const char* space_run_end(const char* p, const char* end) {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
        return p;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    static const char* digits_end(const char* p, const char* end) {
        while (p != end && is_digit(*p))
            ++p;
        return p;
    }

    // Past the number at `p`, or null. The JSON number grammar; a number is
    // passed only when it is sure to be finite, the rest go to parse_strict.
    static const char* number_end(const char* p, const char* end) {
        const char* const from = p;
        if (*p == '-') ++p;
        if (p == end) return nullptr;
        size_t whole = 1;
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            const char* const first = p;
            p = digits_end(p + 1, end);
            whole = static_cast<size_t>(p - first);
        } else {
            return nullptr;
        }
        bool fraction = false;
        if (p != end && *p == '.') {
            const char* const first = ++p;
            p = digits_end(p, end);
            if (p == first) return nullptr;
            fraction = true;
        }
        bool exponent = false;
        if (p != end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != end && (*p == '+' || *p == '-')) ++p;
            const char* const first = p;
            p = digits_end(p, end);
            if (p == first) return nullptr;
            exponent = true;
        }
        // Integers of up to 18 digits fit either integer type; floats without
        // an exponent and with up to 300 whole digits are finite.
        if (!exponent && (fraction ? whole <= 300 : whole <= 18)) return p;
        if (!fraction && !exponent) {
            std::from_chars_result r;
            if (*from == '-') {
                json::number_integer_t v{};
                r = std::from_chars(from, p, v);
            } else {
                json::number_unsigned_t v{};
                r = std::from_chars(from, p, v);
            }
            return r.ec == std::errc() && r.ptr == p ? p : nullptr;
        }
        json::number_float_t v{};
        auto r = std::from_chars(from, p, v);
        return r.ec == std::errc() && r.ptr == p && std::isfinite(v) ? p : nullptr;
    }

    // Past the string whose opening quote is at `p`, or null; `escaped` is
    // set when it holds an escape. The usual string, plain bytes up to its
    // closing quote, is stepped here; the rest of the work is out of line.
    [[gnu::always_inline]] static const char* string_end(const char* p, const char* begin,
                                                         const char* end, bool& escaped) {
        p = plain_end_whole(p + 1, begin, end);
        if (p != end && *p == '"') return p + 1;
        return string_rest(p, end, escaped);
    }

    // The string from `p` on, as string_end reads it.
    [[gnu::noinline]] static const char* string_rest(const char* p, const char* end,
                                                     bool& escaped) {
        for (;;) {
            p = plain_end(p, end);
            if (p == end) return nullptr;
            const auto c = static_cast<uint8_t>(*p);
            if (c == '"') return p + 1;
            if (c == '\\') {
                escaped = true;
                p = escape_end(p + 1, end);
                if (!p) return nullptr;
                continue;
            }
            if (c < 0x80) return nullptr;  // a control character
            const char* const from = p;
            while (p != end && static_cast<uint8_t>(*p) >= 0x80)
                ++p;
            if (!is_utf8(std::string_view(from, static_cast<size_t>(p - from)))) return nullptr;
        }
    }

    // Past the escape whose letter is at `p` (a surrogate escape is refused), or null.
    static const char* escape_end(const char* p, const char* end) {
        if (p == end) return nullptr;
        switch (*p++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return p;
            case 'u': {
                const std::string_view rest(p, static_cast<size_t>(end - p));
                size_t i = 0;
                uint32_t cp = 0;
                if (!read_hex4(rest, i, cp) || (cp >= 0xd800 && cp <= 0xdfff)) return nullptr;
                return p + 4;
            }
            default:
                return nullptr;
        }
    }

    std::string_view t_;
    bool several_keys_ = false;
};

}  // namespace

bool check_object(std::string_view text, std::string_view inner_key,
                  std::vector<TextMember>& members, std::vector<TextMember>& inner,
                  bool* single_keys) {
    TextChecker checker(text);
    const bool passed = checker.check(inner_key, members, inner);
    if (single_keys) *single_keys = !checker.several_keys();
    return passed;
}

std::string checked_string(std::string_view quoted) {
    const std::string_view body = quoted.substr(1, quoted.size() - 2);
    size_t slash = body.find('\\');
    if (slash == std::string_view::npos) return std::string(body);
    std::string out;
    out.reserve(body.size());
    size_t i = 0;
    while (slash != std::string_view::npos) {
        out.append(body.data() + i, slash - i);
        i = slash + 1;
        append_escape(body, i, out);
        slash = body.find('\\', i);
    }
    out.append(body.data() + i, body.size() - i);
    return out;
}

namespace {

// The string from `i` on, as checked_string_end reads it past its first stop
// byte: out of line, so that the usual string's steps need no saved registers.
[[gnu::noinline]] size_t checked_string_rest(std::string_view t, size_t i, bool& escaped) {
    for (;;) {
        i = plain_run_end(t, i);
        if (i >= t.size()) return i;
        const char c = t[i++];
        if (c == '"') return i;
        if (c == '\\') {
            escaped = true;
            ++i;  // the escaped byte; a \u's digits are plain
        }
    }
}

}  // namespace

size_t checked_string_end(std::string_view t, size_t i, bool& escaped) {
    // The usual string ends at the first stop byte: its closing quote.
    const char* const begin = t.data();
    const char* const end = begin + t.size();
    const char* const p = plain_end_whole(begin + i + 1, begin, end);
    if (p != end && *p == '"') return static_cast<size_t>(p + 1 - begin);
    return checked_string_rest(t, static_cast<size_t>(p - begin), escaped);
}

bool repeats_no_key(std::string_view t) {
    // The keys of the open objects, outermost first; each open object's first
    // key is at `first[depth]`.
    constexpr size_t kKeys = 32;
    std::array<std::string_view, kKeys> keys;
    size_t key_count = 0;
    std::array<uint8_t, kMaxNesting + 1> first{};
    std::array<bool, kMaxNesting + 1> object{};
    size_t depth = 0;
    bool want_key = false;
    for (size_t i = 0; i < t.size();) {
        const char c = t[i];
        switch (c) {
            case '"': {
                bool escaped = false;
                const size_t end = checked_string_end(t, i, escaped);
                if (want_key) {
                    if (escaped || key_count == kKeys) return false;
                    const std::string_view key = t.substr(i + 1, end - i - 2);
                    for (size_t k = first[depth]; k < key_count; ++k)
                        if (keys[k] == key) return false;
                    keys[key_count++] = key;
                    want_key = false;
                }
                i = end;
                continue;
            }
            case '{':
            case '[':
                if (depth == kMaxNesting) return false;
                ++depth;
                object[depth] = c == '{';
                first[depth] = static_cast<uint8_t>(key_count);
                want_key = c == '{';
                break;
            case '}':
            case ']':
                key_count = first[depth];
                --depth;
                break;
            case ',':
                want_key = object[depth];
                break;
            default:
                break;
        }
        ++i;
    }
    return true;
}

size_t checked_value_end(std::string_view t, size_t i) {
    bool escaped = false;
    if (t[i] == '"') return checked_string_end(t, i, escaped);
    size_t depth = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            i = checked_string_end(t, i, escaped) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            return i;
        }
    }
    return i;
}

ObjectText::ObjectText() = default;

ObjectText::ObjectText(std::string_view text, std::span<const TextMember> members, bool single_keys)
    : size_(static_cast<uint32_t>(text.size())),
      count_(static_cast<uint32_t>(members.size())),
      single_keys_(single_keys) {
    const size_t listed = members.size() * sizeof(TextMember);
    block_ = std::make_unique_for_overwrite<char[]>(listed + text.size());
    if (listed) std::memcpy(block_.get(), members.data(), listed);
    if (!text.empty()) std::memcpy(block_.get() + listed, text.data(), text.size());
}

ObjectText::ObjectText(const ObjectText& other)
    : size_(other.size_), count_(other.count_), single_keys_(other.single_keys_) {
    if (!other.block_) return;
    const size_t bytes = count_ * sizeof(TextMember) + size_;
    block_ = std::make_unique_for_overwrite<char[]>(bytes);
    std::memcpy(block_.get(), other.block_.get(), bytes);
}

ObjectText& ObjectText::operator=(const ObjectText& other) {
    if (this != &other) *this = ObjectText(other);
    return *this;
}

namespace {

// Keys are a few bytes long: compared in place rather than through a call,
// those of four to eight bytes as two words that may overlap.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, size_t n) {
    if (n - 4 <= 4) {
        uint32_t a0, b0, a1, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&a1, a + n - 4, 4);
        std::memcpy(&b1, b + n - 4, 4);
        return (a0 ^ b0) == 0 && (a1 ^ b1) == 0;
    }
    for (size_t k = 0; k < n; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

}  // namespace

std::string_view ObjectText::find(std::string_view key, size_t& count, bool* plain) const {
    count = 0;
    if (!block_) return {};
    const char* const members = block_.get();
    const char* const text = members + count_ * sizeof(TextMember);
    const char* last = nullptr;  // the last member of that name
    size_t found = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        // The key's place alone; the rest of the member only for a match.
        TextSpan k;
        const char* const member = members + i * sizeof(TextMember);
        std::memcpy(&k, member + offsetof(TextMember, key), sizeof k);
        // The places came from the check, so they lie within the text.
        if (k.size != key.size() || !same_bytes(text + k.at, key.data(), key.size())) continue;
        ++found;
        last = member;
    }
    count = found;
    if (!last) {
        if (plain) *plain = false;
        return {};
    }
    TextMember m;
    std::memcpy(&m, last, sizeof m);
    if (plain) *plain = m.plain;
    return {text + m.value.at, m.value.size};
}

json ObjectText::value() const {
    auto v = parse_strict(text());
    return v ? std::move(v).value() : json::object();
}

std::string nesting_text() {
    return fmt::format("the JSON nests deeper than {} levels", kMaxNesting);
}

Result<json> parse_strict(std::string_view text, bool& repeated) {
    {
        json fast;
        StrictBuilder builder(fast);
        if (FastReader(text, builder).read()) {
            repeated = builder.repeated();
            return fast;
        }
    }
    json out;
    StrictBuilder builder(out);
    const bool done = json::sax_parse(text.data(), text.data() + text.size(), &builder);
    if (builder.too_deep()) return fail(nesting_text());
    if (!done) return fail(builder.error().empty() ? "the text is not JSON" : builder.error());
    repeated = builder.repeated();
    return out;
}

Result<json> parse_strict(std::string_view text) {
    bool repeated = false;
    return parse_strict(text, repeated);
}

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
        if (depth > kMaxNesting) return fail(nesting_text());
        if (node->is_object()) {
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

Result<Record> Record::read_object(const json& v, std::string_view name,
                                   std::vector<FieldSpec> fields) {
    if (!v.is_object()) return fail(invalid_type(v, fmt::format("struct {}", name)));
    return read(v, name, std::move(fields));
}

const json* Record::get(std::string_view field) const {
    for (const auto& [name, value] : values_)
        if (name == field) return value;
    return nullptr;
}

}  // namespace corvane::jsonread
