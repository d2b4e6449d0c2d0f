/*
 * Decides from URL text alone where the relay may go. `parse_ipv4` accepts only strict dotted
 * decimal. `reachable` strips IPv6 brackets and lower-cases the host, then allows the maker domain
 * over https or a local or private host over http or https. `check_reach` applies this to a parsed
 * URL and produces the refusal text.
 */
#include "api/reach_policy.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "http/http_rules.hpp"

namespace corvane::api {

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view host) {
    std::array<uint8_t, 4> out{};
    size_t pos = 0;
    for (size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= host.size() || host[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        // Each part takes at most three digits: "1234.0.0.0" stops after "123", then finds '4'
        // where a '.' must be.
        while (pos < host.size() && host[pos] >= '0' && host[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(host[pos] - '0');
            ++pos;
        }
        size_t len = pos - start;
        // "0" is allowed but "01" is not; a three-digit part up to 999 is read, then anything
        // above 255 is rejected.
        if (len == 0 || value > 255 || (len > 1 && host[start] == '0')) return std::nullopt;
        out[part] = static_cast<uint8_t>(value);
    }
    // Trailing text fails, so "1.2.3.4." is refused.
    if (pos != host.size()) return std::nullopt;
    return out;
}

namespace {

bool is_local_or_private(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    auto ip = parse_ipv4(host);
    if (!ip) return false;
    auto [a, b, c, d] = *ip;
    (void)c;
    (void)d;
    return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool is_maker_host(std::string_view host, std::string_view domain) {
    // An empty domain allows no maker host at all.
    if (domain.empty()) return false;
    if (host == domain) return true;
    // The dot check keeps a label boundary: for "example.com", "api.example.com" passes but
    // "badexample.com" does not.
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool reachable(std::string_view scheme, std::string_view host, std::string_view maker_domain) {
    // "[::1]" becomes "::1", so it matches the local literal.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto lower = http::ascii_lower(host);
    // The maker's server is reached only over https; local and private hosts may use http too.
    if (scheme == "https" && is_maker_host(lower, maker_domain)) return true;
    return (scheme == "http" || scheme == "https") && is_local_or_private(lower);
}

std::string refusal_text(std::string_view host) {
    return fmt::format("the desktop app only reaches its own server, not {}", shown_text(host));
}

Result<void> check_reach(const Url& url, std::string_view maker_domain) {
    if (reachable(url.scheme(), url.host(), maker_domain)) return ok();
    return fail(refusal_text(utf8_lossy(url.host())));
}

}  // namespace corvane::api
