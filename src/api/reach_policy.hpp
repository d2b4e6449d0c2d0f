#pragma once
// Where the relay may go: the maker's server over HTTPS (the domain and any
// subdomain), and the local machine or a private network over HTTP or HTTPS.
// Decided from the URL's text alone; nothing is resolved first.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <corvane/result.hpp>
#include "http/url.hpp"

namespace corvane::api {

using http::Url;

// Four dotted decimal numbers 0-255, without leading zeros; no other form.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view host);

// `host` as the URL parser gives it (IPv6 in brackets); `maker_domain` lower case.
bool reachable(std::string_view scheme, std::string_view host, std::string_view maker_domain);

// "the desktop app only reaches its own server, not {host}"
std::string refusal_text(std::string_view host);

// The policy applied to a parsed URL: ok, or the refusal text.
Result<void> check_reach(const Url& url, std::string_view maker_domain);

}  // namespace corvane::api
