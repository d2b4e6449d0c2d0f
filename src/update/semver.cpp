/*
 * Parses and orders semantic versions: parse_version trims white space and leading 'v's, then
 * parse_semver peels the build after the first '+', the pre-release after the first '-', and
 * demands three numeric core parts. Ordering goes core numbers, then pre-release, then build, so
 * versions that differ only in build are not equal.
 */
#include "update/semver.hpp"

#include <charconv>
#include <vector>

#include "core/utf8.hpp"

namespace corvane {

namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero, within 64 bits.
std::optional<uint64_t> number(std::string_view s) {
    // "0" passes but "01" fails; digits past 2^64-1 fail in from_chars.
    if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty parts are kept: "1..2" gives three parts, one empty, and "" gives one empty part, which
// the callers reject.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Identifiers: non-empty, [0-9A-Za-z-]; pre-release numbers also without a leading zero.
bool valid_identifiers(std::string_view s, bool pre) {
    for (auto id : split_dots(s)) {
        if (id.empty()) return false;
        for (char c : id)
            if (!is_ident_char(c)) return false;
        // Leading zeros are barred only in all-digit pre-release identifiers: "-01" fails, while
        // "-0a" and "+001" pass.
        if (pre && is_digits(id) && id.size() > 1 && id.front() == '0') return false;
    }
    return true;
}

std::string_view strip_zeros(std::string_view s) {
    while (s.size() > 1 && s.front() == '0')
        s.remove_prefix(1);
    return s;
}

// Numeric identifiers by value (then by length), before alphanumeric ones,
// which go by ASCII order; a shorter list of equal identifiers comes first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    // Digit runs compare by stripped length and then text, so no value can overflow: "rc.2" <
    // "rc.10", "1" < "alpha", "alpha" < "alpha.1", and in builds "01" ranks above "1" by raw
    // length.
    auto pa = split_dots(a), pb = split_dots(b);
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        bool na = is_digits(pa[i]), nb = is_digits(pb[i]);
        if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
        if (na) {
            auto sa = strip_zeros(pa[i]), sb = strip_zeros(pb[i]);
            if (auto c = sa.size() <=> sb.size(); c != 0) return c;
            if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
            if (auto c = pa[i].size() <=> pb[i].size(); c != 0) return c;
        } else if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) {
            return c;
        }
    }
    return pa.size() <=> pb.size();
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& o) const {
    if (auto c = major <=> o.major; c != 0) return c;
    if (auto c = minor <=> o.minor; c != 0) return c;
    if (auto c = patch <=> o.patch; c != 0) return c;
    // A version without a pre-release ranks above one with it.
    if (pre.empty() != o.pre.empty())
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!pre.empty())
        if (auto c = compare_identifiers(pre, o.pre); c != 0) return c;
    // Build ordering goes beyond semver's own precedence: no build ranks below any build, so
    // "1.0.0" < "1.0.0+5", just as "1.0.0-rc.1" < "1.0.0" above.
    if (build.empty() != o.build.empty())
        return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return build.empty() ? std::strong_ordering::equal : compare_identifiers(build, o.build);
}

std::string Version::text() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::optional<Version> parse_semver(std::string_view text) {
    Version v;
    // The build is taken first so a '-' inside it stays there: "1.0.0+a-b" has build "a-b", while
    // "1.0.0-rc-1" has pre-release "rc-1".
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::optional<Version> parse_version(std::string_view text) {
    text = trim_white_space(text);
    // Every leading lowercase 'v' goes, so "vv1.0.0" parses; 'V' does not.
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    return parse_semver(text);
}

}  // namespace corvane
