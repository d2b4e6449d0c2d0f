/*
 * Wraps curl's URL API. parse and join each get a new CURLU handle and hand it to adopt. adopt
 * sets the text on that handle and caches the scheme, host and port that curl reads back. text()
 * reads the URL from the handle itself.
 */
#include "http/url.hpp"

#include <cstdlib>

#include "http/http_rules.hpp"

namespace corvane::http {
namespace {

// A failed call or a null result gives "", so a missing part reads as empty. The string curl
// returns is copied, then released with curl_free.
std::string get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* s = nullptr;
    if (curl_url_get(u, part, &s, flags) != CURLUE_OK || !s) return {};
    std::string out(s);
    curl_free(s);
    return out;
}

Error parse_error(CURLUcode code) {
    return fail(curl_url_strerror(code));
}

}  // namespace

Url::Url(CURLU* u) : u_(u) {}

Result<Url> Url::adopt(CURLU* raw, std::string_view text) {
    // Wrapping the handle first means it is freed on every early return below.
    Url url(raw);
    // curl reads a C string: an embedded NUL would cut the address short.
    if (text.find('\0') != std::string_view::npos) return parse_error(CURLUE_MALFORMED_INPUT);
    std::string copy(text);
    // CURLU_NON_SUPPORT_SCHEME lets schemes that curl cannot fetch still parse. For join, the
    // handle is a copy of this URL, so a relative Location is resolved against it.
    if (auto rc = curl_url_set(raw, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME))
        return parse_error(rc);
    url.scheme_ = get_part(raw, CURLUPART_SCHEME);
    url.host_ = get_part(raw, CURLUPART_HOST);
    // CURLU_DEFAULT_PORT yields the scheme's port when none is written, such as 443 for https. An
    // empty result leaves the port at 0.
    auto port = get_part(raw, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    url.port_ = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
    return url;
}

Result<Url> Url::parse(std::string_view text) {
    CURLU* u = curl_url();
    if (!u) return parse_error(CURLUE_OUT_OF_MEMORY);
    return adopt(u, text);
}

Result<Url> Url::join(std::string_view location) const {
    CURLU* u = curl_url_dup(u_.get());
    if (!u) return parse_error(CURLUE_OUT_OF_MEMORY);
    return adopt(u, location);
}

std::string Url::text() const {
    return get_part(u_.get(), CURLUPART_URL);
}

bool Url::same_origin(const Url& other) const {
    return scheme_ == other.scheme_ && port_ == other.port_ &&
           ascii_lower(host_) == ascii_lower(other.host_);
}

}  // namespace corvane::http
