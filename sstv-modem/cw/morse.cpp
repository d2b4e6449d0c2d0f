/*
 * Converts between text and Morse patterns and renders text as keyed audio. for_each_token decodes
 * UTF-8, splits words on Unicode white space, resolves prosigns and reports each keyable pattern
 * with its UTF-16 offset. for_each_element turns those tokens into timed key-down and key-up
 * elements using the dot and gap unit from timing. MorseSender::create stores the elements with
 * their offsets, and fill then plays them out sample by sample, updating progress_ each time it
 * moves to a new element. morse_character does the reverse lookup from a pattern to its text.
 */
#include "corvane/cw/morse.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "corvane/numeric.hpp"

namespace corvane::cw {
namespace {

constexpr MorseEntry kTable[] = {
    {"A", ".-"},       {"B", "-..."},   {"C", "-.-."},   {"D", "-.."},     {"E", "."},
    {"F", "..-."},     {"G", "--."},    {"H", "...."},   {"I", ".."},      {"J", ".---"},
    {"K", "-.-"},      {"L", ".-.."},   {"M", "--"},     {"N", "-."},      {"O", "---"},
    {"P", ".--."},     {"Q", "--.-"},   {"R", ".-."},    {"S", "..."},     {"T", "-"},
    {"U", "..-"},      {"V", "...-"},   {"W", ".--"},    {"X", "-..-"},    {"Y", "-.--"},
    {"Z", "--.."},     {"1", ".----"},  {"2", "..---"},  {"3", "...--"},   {"4", "....-"},
    {"5", "....."},    {"6", "-...."},  {"7", "--..."},  {"8", "---.."},   {"9", "----."},
    {"0", "-----"},    {".", ".-.-.-"}, {",", "--..--"}, {":", "---..."},  {"?", "..--.."},
    {"'", ".----."},   {"-", "-....-"}, {"/", "-..-."},  {"(", "-.--."},   {")", "-.--.-"},
    {"\"", ".-..-."},  {"=", "-...-"},  {"+", ".-.-."},  {"@", ".--.-."},  {"!", "-.-.--"},
    {"&", ".-..."},    {";", "-.-.-."}, {"_", "..--.-"}, {"$", "...-..-"}, {"<SK>", "...-.-"},
    {"<KN>", "-.--."},
};
static_assert(std::size(kTable) == 56);

struct CodePoint {
    char32_t c;
    std::size_t bytes;  // its length in the text
};

// The code point at byte `i` of a UTF-8 text; a malformed byte reads as U+FFFD.
CodePoint decode_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return {b, 1};
    // Lead bytes 0x80–0xC1 get need 0 and fail at once. Bytes 0xF5 and above get need 3 but fail
    // the b < 0xF5 test. A sequence cut off by the end of the text also fails.
    const std::size_t need = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (need > 0 && b < 0xF5 && i + need <= text.size()) {
        // Keeps the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three and
        // 0x07 for four.
        char32_t v = b & (0x7F >> need);
        bool good = true;
        for (std::size_t k = 1; k < need; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) good = false;
            v = v << 6 | (cb & 0x3F);
        }
        // Rejects overlong forms, values past U+10FFFF and surrogates. A failure consumes one
        // byte, so decoding picks up again at the next byte.
        const char32_t least = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
        if (good && v >= least && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) return {v, need};
    }
    return {0xFFFD, 1};
}

std::uint64_t utf16_units(char32_t c) {
    // Code points above U+FFFF take a surrogate pair in UTF-16.
    return c > 0xFFFF ? 2 : 1;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string to_utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (c >> 18)));
        s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return s;
}

std::optional<std::string_view> exact(std::string_view text) {
    for (const MorseEntry& e : kTable) {
        if (e.text == text) return e.pattern;
    }
    return std::nullopt;
}

// A number as the messages show it: no trailing zeros.
std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = std::to_string(v);
    // to_string writes six decimals: 2.5 gives "2.500000" and then "2.5". 60 gives "60.000000",
    // trimmed to "60." and then to "60" by the next line.
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// The pattern of one character; ASCII through a table built once, as a
// text is read character by character.
std::optional<std::string_view> pattern_of(char32_t c) {
    // Built on first call; static initialization makes that happen once.
    static const auto ascii = [] {
        std::array<std::optional<std::string_view>, 128> t{};
        for (char32_t a = 0; a < 128; ++a)
            t[a] = exact(upper_character(a));
        return t;
    }();
    if (c < 128) return ascii[c];
    return exact(upper_character(c));
}

// Calls `token(pattern, position, first_in_word)` for every keyable token of
// the text in order (position: its UTF-16 offset) and answers the text's
// UTF-16 length. Reads the text once, holding nothing of it: a prosign's
// search for its '>' stops at the next '<', since no prosign holds one.
template <class Token>
std::uint64_t for_each_token(std::string_view text, Token&& token) {
    std::uint64_t offset = 0;
    std::size_t i = 0;
    std::string inner;
    std::string joined;
    while (i < text.size()) {
        const CodePoint p = decode_at(text, i);
        if (is_white_space(p.c)) {
            i += p.bytes;
            offset += utf16_units(p.c);
            continue;
        }
        // Only a token that is actually keyed clears first, so a word of unkeyable characters
        // emits nothing and adds no word gap.
        bool first = true;
        while (i < text.size()) {
            const CodePoint q = decode_at(text, i);
            if (is_white_space(q.c)) break;
            if (q.c == U'<') {
                std::size_t k = i + q.bytes;
                // Counts the '<' as one UTF-16 unit. The '>' is added when the prosign is
                // accepted.
                std::uint64_t k_offset = offset + 1;
                inner.clear();
                joined.clear();
                bool all_known = true;
                bool closed = false;
                while (k < text.size()) {
                    const CodePoint e = decode_at(text, k);
                    if (is_white_space(e.c) || e.c == U'<') break;
                    if (e.c == U'>') {
                        closed = true;
                        break;
                    }
                    const std::string up = upper_character(e.c);
                    inner += up;
                    if (auto pattern = exact(up)) {
                        joined += *pattern;
                    } else {
                        all_known = false;
                    }
                    k += e.bytes;
                    k_offset += utf16_units(e.c);
                }
                // Needs a closing '>' with at least one character inside. Otherwise the '<' falls
                // through to pattern_of like any character.
                if (closed && k > i + q.bytes) {
                    std::optional<std::string_view> pattern = exact("<" + inner + ">");
                    // A prosign missing from the table is keyed as its letters run together:
                    // "<AR>" gives ".-" + ".-." = ".-.-.".
                    if (!pattern && all_known) pattern = joined;
                    if (pattern) {
                        token(*pattern, offset, first);
                        first = false;
                        i = k + 1;  // past the '>'
                        offset = k_offset + 1;
                        continue;
                    }
                }
            }
            // A character with no pattern still advances the offset but produces no token.
            if (auto pattern = pattern_of(q.c)) {
                token(*pattern, offset, first);
                first = false;
            }
            i += q.bytes;
            offset += utf16_units(q.c);
        }
    }
    return offset;
}

struct Timing {
    double dot = 0;
    double unit = 0;  // the gaps' unit, longer than a dot with Farnsworth spacing
};

Result<Timing> timing(double wpm, double spacing_wpm) {
    // The negated tests also reject NaN.
    if (!(wpm >= 5 && wpm <= 60)) return corvane::fail("WPM " + number(wpm));
    if (!(spacing_wpm >= 2 && spacing_wpm <= wpm)) {
        return corvane::fail("spacing WPM " + number(spacing_wpm) + " against " + number(wpm));
    }
    // At 20 WPM the dot is 0.06 s.
    const double dot = 1.2 / wpm;
    return Timing{
        dot, wpm > spacing_wpm ? (60 * wpm - 37.2 * spacing_wpm) / (wpm * spacing_wpm) / 19 : dot};
}

// Calls `add(key_down, seconds, position)` for every element of the keyed
// text in order; answers the text's UTF-16 length.
template <class Add>
std::uint64_t for_each_element(std::string_view text, const Timing& t, Add&& add) {
    bool any_before = false;
    return for_each_token(
        text, [&](std::string_view pattern, std::uint64_t position, bool first_in_word) {
            // A word gap of seven units goes only between words, never before the first token of
            // the text.
            if (first_in_word && any_before) add(false, 7 * t.unit, position);
            if (!first_in_word) add(false, 3 * t.unit, position);
            for (std::size_t s = 0; s < pattern.size(); ++s) {
                // Gaps inside a character last one dot, not one unit. For example, "ET" at 20 WPM
                // keys 0.06 s down, 3 units up, then 0.18 s down.
                if (s > 0) add(false, t.dot, position);
                add(true, pattern[s] == '.' ? t.dot : 3 * t.dot, position);
            }
            any_before = true;
        });
}

}  // namespace

std::span<const MorseEntry> morse_table() {
    return kTable;
}

std::string upper_character(char32_t c) {
    if (c >= U'a' && c <= U'z') return std::string(1, static_cast<char>(c - 32));
    if (c == 0x0131) return "I";  // dotless i
    if (c == 0x017F) return "S";  // long s
    return to_utf8(c);
}

std::optional<std::string_view> morse_pattern(std::string_view text) {
    std::string upper;
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint p = decode_at(text, i);
        upper += upper_character(p.c);
        i += p.bytes;
    }
    return exact(upper);
}

std::string_view morse_character(std::string_view pattern) {
    // "(" shares this pattern and comes first in kTable, so the table scan alone would never
    // return "<KN>".
    if (pattern == "-.--.") return "<KN>";
    for (const MorseEntry& e : kTable) {
        if (e.pattern == pattern) return e.text;
    }
    // Patterns not in the table decode to "*".
    return "*";
}

Result<MorseSender> MorseSender::create(std::string_view text, double wpm, double spacing_wpm,
                                        double pitch, double rate) {
    auto t = timing(wpm, spacing_wpm);
    if (!t) return std::move(t).take_error();
    MorseSender sender;
    sender.pitch_ = pitch;
    sender.rate_ = rate;
    // The attack and release ramps last 5 ms, counted in samples.
    sender.edge_ = 0.005 * rate;
    sender.text_length_ =
        for_each_element(text, *t, [&](bool down, double seconds, std::uint64_t position) {
            sender.elements_.push_back({down, seconds});
            sender.positions_.push_back(position);
        });
    for (const Element& e : sender.elements_)
        sender.total_seconds_ += e.duration;
    sender.samples_ = sender.length_of(0);
    // A text with nothing to key reports itself as fully sent straight away.
    sender.progress_->store(sender.elements_.empty() ? sender.text_length_ : 0);
    return sender;
}

Result<double> MorseSender::seconds_of(std::string_view text, double wpm, double spacing_wpm) {
    auto t = timing(wpm, spacing_wpm);
    if (!t) return std::move(t).take_error();
    double total = 0;
    // Uses the same timing and tokenizing as create, so the sum matches the length of what create
    // would key.
    for_each_element(text, *t, [&](bool, double seconds, std::uint64_t) { total += seconds; });
    return total;
}

std::uint64_t MorseSender::length_of(std::size_t element) const {
    if (element >= elements_.size()) return 0;
    // Truncates toward zero: 0.06 s at 48000 Hz gives 2880 samples. An element shorter than one
    // sample gives 0.
    return saturating_cast<std::uint64_t>(elements_[element].duration * rate_);
}

Result<void> MorseSender::set_hold_share(double share) {
    // The negated test also rejects NaN.
    if (!(share >= 0 && share <= 1)) return corvane::fail("hold share " + number(share));
    hold_share_ = share;
    return ok();
}

std::optional<std::size_t> MorseSender::fill(std::span<float> buffer) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    // Moves to the next element and publishes its text offset, or the whole text length once all
    // elements are done.
    auto advance = [&] {
        ++index_;
        sample_ = 0;
        samples_ = length_of(index_);
        progress_->store(index_ < elements_.size() ? positions_[index_] : text_length_);
    };
    // An element shorter than one sample has nothing to write.
    while (index_ < elements_.size() && samples_ == 0)
        advance();
    // Returns nullopt only when nothing is left to play. A call that finishes partway returns
    // fewer samples than the buffer holds.
    if (index_ >= elements_.size()) return std::nullopt;
    std::size_t written = 0;
    for (float& out : buffer) {
        if (index_ >= elements_.size()) break;
        // Distance to the nearer end of the element, in ramp lengths. Zero-length elements are
        // skipped, so samples_ is at least 1 and the subtraction cannot wrap.
        const double ramp = static_cast<double>(std::min(sample_, samples_ - 1 - sample_)) / edge_;
        const double x = std::clamp(ramp, 0.0, 1.0);
        // Raised-cosine edge. With a 240-sample ramp, sample 120 gives x = 0.5 and an envelope of
        // 0.5. Samples more than one ramp from both ends play at full level.
        const double envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * x);
        double value = 0;
        if (elements_[index_].key_down) {
            value = envelope * amplitude_ * std::sin(phase_);
        } else if (hold) {
            value = envelope * (amplitude_ * hold_share_) * std::sin(hold_phase_);
        }
        // Both phases advance on every sample, key down or up, so each tone keeps a continuous
        // phase across elements.
        hold_phase_ += two_pi * 2900.0 / rate_;
        if (hold_phase_ > two_pi) hold_phase_ -= two_pi;
        phase_ += two_pi * pitch_ / rate_;
        if (phase_ > two_pi) phase_ -= two_pi;
        out = static_cast<float>(value);
        ++written;
        if (++sample_ >= samples_) {
            advance();
            // Skips any zero-length elements that follow, so the next sample belongs to an element
            // that has samples.
            while (index_ < elements_.size() && samples_ == 0)
                advance();
        }
    }
    return written;
}

}  // namespace corvane::cw
