#include "corvane/cw/morse.hpp"

#include <algorithm>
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
    std::uint64_t utf16;  // offset in UTF-16 code units
};

// Decodes UTF-8; a malformed byte reads as U+FFFD.
std::vector<CodePoint> decode_utf8(std::string_view text) {
    std::vector<CodePoint> out;
    std::uint64_t offset = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else {
            const std::size_t need = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
            if (need > 0 && b < 0xF5 && i + need <= text.size()) {
                char32_t v = b & (0x7F >> need);
                bool good = true;
                for (std::size_t k = 1; k < need; ++k) {
                    const auto cb = static_cast<unsigned char>(text[i + k]);
                    if ((cb & 0xC0) != 0x80) good = false;
                    v = v << 6 | (cb & 0x3F);
                }
                const char32_t least = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
                if (good && v >= least && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                    c = v;
                    len = need;
                }
            }
        }
        out.push_back({c, offset});
        offset += c > 0xFFFF ? 2 : 1;
        i += len;
    }
    out.push_back({0, offset});  // end marker carrying the total length
    return out;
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
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

struct Token {
    std::string pattern;
    std::uint64_t position;
};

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
    const auto points = decode_utf8(text);
    for (std::size_t i = 0; i + 1 < points.size(); ++i)
        upper += upper_character(points[i].c);
    return exact(upper);
}

std::string_view morse_character(std::string_view pattern) {
    if (pattern == "-.--.") return "<KN>";
    for (const MorseEntry& e : kTable) {
        if (e.pattern == pattern) return e.text;
    }
    return "*";
}

Result<MorseSender> MorseSender::create(std::string_view text, double wpm, double spacing_wpm,
                                        double pitch, double rate) {
    if (!(wpm >= 5 && wpm <= 60)) return corvane::fail("WPM " + number(wpm));
    if (!(spacing_wpm >= 2 && spacing_wpm <= wpm)) {
        return corvane::fail("spacing WPM " + number(spacing_wpm) + " against " + number(wpm));
    }
    const double dot = 1.2 / wpm;
    const double unit =
        wpm > spacing_wpm ? (60 * wpm - 37.2 * spacing_wpm) / (wpm * spacing_wpm) / 19 : dot;

    const auto points = decode_utf8(text);
    const std::size_t count = points.size() - 1;
    std::vector<std::vector<Token>> words;
    std::size_t i = 0;
    while (i < count) {
        if (is_white_space(points[i].c)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < count && !is_white_space(points[end].c))
            ++end;
        std::vector<Token> tokens;
        while (i < end) {
            if (points[i].c == U'<') {
                std::size_t close = i + 1;
                while (close < end && points[close].c != U'>')
                    ++close;
                if (close < end && close > i + 1) {
                    std::string inner;
                    std::string joined;
                    bool all_known = true;
                    for (std::size_t k = i + 1; k < close; ++k) {
                        const std::string up = upper_character(points[k].c);
                        inner += up;
                        if (auto p = exact(up)) {
                            joined += *p;
                        } else {
                            all_known = false;
                        }
                    }
                    std::optional<std::string> pattern;
                    if (auto p = exact("<" + inner + ">")) {
                        pattern = std::string(*p);
                    } else if (all_known) {
                        pattern = joined;
                    }
                    if (pattern) {
                        tokens.push_back({*pattern, points[i].utf16});
                        i = close + 1;
                        continue;
                    }
                }
            }
            if (auto p = exact(upper_character(points[i].c))) {
                tokens.push_back({std::string(*p), points[i].utf16});
            }
            ++i;
        }
        if (!tokens.empty()) words.push_back(std::move(tokens));
    }

    MorseSender sender;
    sender.pitch_ = pitch;
    sender.rate_ = rate;
    sender.text_length_ = points.back().utf16;
    sender.edge_ = 0.005 * rate;
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::size_t t = 0; t < words[w].size(); ++t) {
            const Token& token = words[w][t];
            auto add = [&](bool down, double seconds) {
                sender.elements_.push_back({down, seconds});
                sender.positions_.push_back(token.position);
            };
            if (t == 0 && w > 0) add(false, 7 * unit);
            if (t > 0) add(false, 3 * unit);
            for (std::size_t s = 0; s < token.pattern.size(); ++s) {
                if (s > 0) add(false, dot);
                add(true, token.pattern[s] == '.' ? dot : 3 * dot);
            }
        }
    }
    for (const Element& e : sender.elements_)
        sender.total_seconds_ += e.duration;
    sender.samples_ = sender.length_of(0);
    sender.progress_->store(sender.elements_.empty() ? sender.text_length_ : 0);
    return sender;
}

std::uint64_t MorseSender::length_of(std::size_t element) const {
    if (element >= elements_.size()) return 0;
    return saturating_cast<std::uint64_t>(elements_[element].duration * rate_);
}

Result<void> MorseSender::set_hold_share(double share) {
    if (!(share >= 0 && share <= 1)) return corvane::fail("hold share " + number(share));
    hold_share_ = share;
    return ok();
}

std::optional<std::size_t> MorseSender::fill(std::span<float> buffer) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    auto advance = [&] {
        ++index_;
        sample_ = 0;
        samples_ = length_of(index_);
        progress_->store(index_ < elements_.size() ? positions_[index_] : text_length_);
    };
    // An element shorter than one sample has nothing to write.
    while (index_ < elements_.size() && samples_ == 0)
        advance();
    if (index_ >= elements_.size()) return std::nullopt;
    std::size_t written = 0;
    for (float& out : buffer) {
        if (index_ >= elements_.size()) break;
        const double ramp = static_cast<double>(std::min(sample_, samples_ - 1 - sample_)) / edge_;
        const double x = std::clamp(ramp, 0.0, 1.0);
        const double envelope = 0.5 - 0.5 * std::cos(std::numbers::pi * x);
        double value = 0;
        if (elements_[index_].key_down) {
            value = envelope * amplitude_ * std::sin(phase_);
        } else if (hold) {
            value = envelope * (amplitude_ * hold_share_) * std::sin(hold_phase_);
        }
        hold_phase_ += two_pi * 2900.0 / rate_;
        if (hold_phase_ > two_pi) hold_phase_ -= two_pi;
        phase_ += two_pi * pitch_ / rate_;
        if (phase_ > two_pi) phase_ -= two_pi;
        out = static_cast<float>(value);
        ++written;
        if (++sample_ >= samples_) {
            advance();
            while (index_ < elements_.size() && samples_ == 0)
                advance();
        }
    }
    return written;
}

}  // namespace corvane::cw
