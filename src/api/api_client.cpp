/*
 * Builds the one shared HTTP client and checks each page request before it is handed to the relay.
 * `fetch` parses the address, applies the reach policy, normalises and checks the method, decodes
 * the base64 body, filters and checks headers, sets the deadline and then passes the request to
 * `Relay::send`. A refusal calls `done` at once on the calling thread; anything sent answers later
 * through the relay. `new_api_client` tries the full settings, then a plain set, and otherwise
 * ends the process.
 */
#include "api/api_client.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "api/reach_policy.hpp"
#include "api/relay.hpp"
#include "build_info.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace corvane {

using namespace api;
using namespace http;

// The value is fixed when the program is built, by the CORVANE_MAKER_DOMAIN definition.
std::string_view api_maker_domain() {
    return CORVANE_MAKER_DOMAIN;
}

// Fields not set here keep the struct defaults: an answer cap of 64 << 20 = 67,108,864 bytes, 10
// redirects, the system's trust anchors and no resolve overrides.
ApiClientOptions api_client_options() {
    ApiClientOptions o;
    o.user_agent = kUserAgent;
    o.total_timeout = std::chrono::seconds(120);
    o.connect_timeout = std::chrono::seconds(15);
    o.maker_domain = std::string(api_maker_domain());
    return o;
}

Result<std::shared_ptr<ApiClient>> ApiClient::create(ApiClientOptions options) {
    auto relay = Relay::start(std::move(options));
    if (!relay) return std::move(relay).take_error();
    // The constructor is private, so the pointer is built with `new` here; `std::make_shared`
    // could not reach it.
    return std::shared_ptr<ApiClient>(new ApiClient(std::move(relay).value()));
}

ApiClient::ApiClient(std::unique_ptr<Relay> relay) : relay_(std::move(relay)) {}

ApiClient::~ApiClient() = default;

const ApiClientOptions& ApiClient::options() const {
    return relay_->options();
}

void ApiClient::fetch(ApiRequest request, Done done) {
    const auto& o = relay_->options();
    auto url = Url::parse(request.url);
    if (!url)
        return done(fail(fmt::format("not a valid address: {}: {}", shown_text(request.url),
                                     shown_text(url.error()))));
    // Only the first address is checked here; later redirect hops are checked by the relay's own
    // hop rule.
    if (auto r = check_reach(*url, o.maker_domain); !r) return done(std::move(r).take_error());

    std::string method = ascii_upper(request.method);
    // The error quotes the method as the page sent it, not the upper-cased form.
    if (!is_token(method)) return done(fail("not an HTTP method: " + request.method));
    http::Request r(std::move(url).value());
    r.method = std::move(method);

    if (request.body) {
        auto bytes = decode_payload(*request.body);
        if (!bytes) {
            // The decoder's own reason, without the payload prefix.
            std::string_view why = bytes.error();
            // A decoder error of the form "invalid base64: X" becomes "request body was not
            // base64: X".
            constexpr std::string_view kPrefix = "invalid base64: ";
            if (why.starts_with(kPrefix)) why.remove_prefix(kPrefix.size());
            return done(fail(fmt::format("request body was not base64: {}", why)));
        }
        r.body.emplace(bytes->begin(), bytes->end());
    }

    // Checked here, before anything reaches curl's text-based header list.
    std::string host = utf8_lossy(r.url.host());
    // Headers are taken by reference and moved out once valid, keeping the page's order and
    // repeats. A dropped header is skipped before any check, so an invalid dropped header never
    // fails the request.
    for (auto& [name, value] : request.headers) {
        if (is_dropped_request_header(name)) continue;
        if (!is_token(name))
            return done(fail(fmt::format("request to {} failed: not a valid header name: {}",
                                         shown_text(host), shown_text(name))));
        if (!is_header_value(value))
            return done(fail(fmt::format(
                "request to {} failed: not a valid value for the header {}", host, name)));
        r.headers.emplace_back(std::move(name), std::move(value));
    }

    // A zero timeout leaves no deadline. With 120 s, the deadline is now + 120 s, taken once
    // before queuing, so it bounds every hop together.
    if (o.total_timeout.count() > 0) r.deadline = http::Clock::now() + o.total_timeout;
    relay_->send(std::move(r), std::move(done));
}

std::shared_ptr<ApiClient> new_api_client() {
    auto client = ApiClient::create(api_client_options());
    if (client) return std::move(client).value();
    // Only the domain is carried over, so the plain client still enforces the reach policy.
    ApiClientOptions plain;  // no user agent, no time-outs
    plain.maker_domain = std::string(api_maker_domain());
    auto fallback = ApiClient::create(std::move(plain));
    if (fallback) return std::move(fallback).value();
    std::fprintf(stderr, "api: the HTTP client could not be built: %s\n", fallback.error().c_str());
    // Exit status 101 is used when neither client can be built.
    std::exit(101);
}

}  // namespace corvane
