#pragma once
// A build without the maker's public key trusts no update. It says so at
// once, before any request, rather than after a download it cannot check.

#include <string_view>

#include "core/utf8.hpp"

namespace corvane {

inline constexpr std::string_view kNoUpdaterKey =
    "this build trusts no update: it was built without the build setting "
    "CORVANE_UPDATER_PUBKEY (the maker's public key)";

inline bool has_updater_key(std::string_view public_key) {
    return !trim_white_space(public_key).empty();
}

}  // namespace corvane
