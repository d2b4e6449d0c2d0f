/*
 * Decides what happens to links the page opens. parse_link uses GLib's URI parser to pull out a
 * lower-cased scheme and host, classify_new_window and page_may_open judge that result, and
 * logged_form produces the only part that reaches a log. ExternalLinks ties these together for
 * new-window requests: it hands allowed links to its OpenUri function on a pool of its own, so the
 * caller does not wait.
 */
#include "desktop/external_links.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "core/blocking_pool.hpp"

namespace corvane {

namespace {

// Only A to Z change, whatever the locale, so bytes of other scripts pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A log line stays one line whatever a host was made of.
std::string printable(std::string_view s) {
    std::string out;
    // Control bytes and DEL become '?', while bytes of 0x80 and above are kept as they are.
    for (unsigned char c : s)
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

LinkUrl parse_link(std::string_view text) {
    LinkUrl url;
    url.text = std::string(text);
    GUri* uri = g_uri_parse(url.text.c_str(), G_URI_FLAGS_NONE, nullptr);
    // A link GLib cannot parse stays unreadable, and every check refuses it. It still keeps its
    // scheme, if one can be seen, for the log line.
    if (!uri) {
        if (const char* scheme = g_uri_peek_scheme(url.text.c_str()))
            url.scheme = scheme;  // interned, lower case
        return url;
    }
    url.readable = true;
    url.scheme = ascii_lower(g_uri_get_scheme(uri));
    // An empty host is treated as no host, so logged_form prints the scheme alone.
    if (const char* host = g_uri_get_host(uri); host && *host) url.host = ascii_lower(host);
    g_uri_unref(uri);
    return url;
}

std::string logged_form(const LinkUrl& url) {
    if (url.host) return printable(url.scheme) + "://" + printable(*url.host);
    return printable(url.scheme);
}

LinkDecision classify_new_window(const LinkUrl& url) {
    if (!url.readable) return LinkDecision::Refuse;
    if (url.scheme == "http" || url.scheme == "https") {
        if (url.host && ends_with(*url.host, ".localhost")) return LinkDecision::Refuse;
        return LinkDecision::Open;
    }
    if (url.scheme == "mailto") return LinkDecision::Open;
    return LinkDecision::Refuse;
}

bool page_may_open(const LinkUrl& url) {
    return url.readable &&
           (url.scheme == "https" || url.scheme == "http" || url.scheme == "mailto");
}

void open_external(const LinkUrl& url, const OpenUri& open) {
    auto opened = open(url.text);
    if (!opened)
        fmt::print(stderr, "external: could not open {}: {}\n", logged_form(url), opened.error());
}

ExternalLinks::ExternalLinks(OpenUri open)
    : open_(std::move(open)), pool_(std::make_unique<BlockingPool>(4)) {}

ExternalLinks::~ExternalLinks() = default;

void ExternalLinks::on_new_window(const std::string& text) {
    LinkUrl url = parse_link(text);
    if (classify_new_window(url) == LinkDecision::Refuse) {
        fmt::print(stderr, "external: refused a new window for {}\n", logged_form(url));
        return;
    }
    // The task gets its own copies of the link and the opener, so it does not read this object's
    // fields. The completion callback does nothing.
    pool_->submit([url, open = open_] { open_external(url, open); }, [] {});
}

}  // namespace corvane
