#pragma once
// Semantic versions (major.minor.patch[-pre][+build]), parsed strictly and
// ordered by precedence with the build metadata as the last tie-break.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // dot-separated identifiers, empty when there are none
    std::string build;  // likewise

    bool operator==(const Version&) const = default;
    std::strong_ordering operator<=>(const Version& other) const;
    std::string text() const;
};

// The text exactly as semantic versioning allows it, or nothing.
std::optional<Version> parse_semver(std::string_view text);

// White space trimmed from both ends and every leading 'v' dropped, then parse_semver.
std::optional<Version> parse_version(std::string_view text);

}  // namespace corvane
