/*
 * Implements the byte rules for tokens, header values and dropped header names, a lookup from
 * status code to reason phrase, and the parser that turns curl's header lines for one answer into
 * lower-case name/value pairs. AnswerHead::line is fed each line in arrival order. Each status
 * line resets it, so only the last head survives. The first blank line after that marks the head
 * done, and later lines are ignored. first() and pairs() then read the stored pairs: pairs()
 * regroups them by name and leaves out values with bytes outside tab and visible ASCII.
 */
#include "http/http_rules.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace corvane::http {

// Only A to Z change; every other byte, including 0x80 and above, is copied as it is.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_token(std::string_view s) {
    // These are the tchar marks besides digits and letters. The empty check comes first because
    // all_of on an empty range returns true.
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kMarks.find(c) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view s) {
    // The explicit length of 3 keeps the NUL in the set; a plain "\r\n\0" literal would end at the
    // NUL and search only for CR and LF.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_dropped_request_header(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kDropped = {
        "host", "origin", "cookie", "referer", "connection", "content-length"};
    // The name is compared after lowering, so "Cookie" and "COOKIE" are both dropped; the entries
    // of kDropped must stay lower case.
    auto lower = ascii_lower(name);
    return std::find(kDropped.begin(), kDropped.end(), lower) != kDropped.end();
}

bool is_visible_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        // Each byte is compared as 0 to 255, so bytes 0x80 and above and DEL (0x7f) fall outside
        // the accepted range.
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
}

// Codes not listed, such as 306 or 418, give "".
std::string_view reason_phrase(uint16_t status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

void AnswerHead::line(std::string_view raw) {
    // Each line is stripped of its trailing CR and LF, so the "\r\n" that ends a head becomes
    // empty and is caught below.
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r'))
        raw.remove_suffix(1);
    if (raw.substr(0, 5) == "HTTP/") {
        // A new head: an interim 1xx answer before it is forgotten.
        raw_.clear();
        complete_ = false;
        status_ = 0;
        auto sp = raw.find(' ');
        if (sp != std::string_view::npos) {
            // Only the up to three characters after the first space are read, and only their
            // digits accumulate: "HTTP/1.1 204 No Content" gives 204. A missing code leaves 0,
            // which complete() never accepts.
            for (size_t i = sp + 1; i < raw.size() && i < sp + 4; ++i)
                if (raw[i] >= '0' && raw[i] <= '9') status_ = status_ * 10 + (raw[i] - '0');
        }
        return;
    }
    if (complete_) return;  // trailers are not part of the head
    // The blank after an interim head such as 100 also sets this. complete() still reports false
    // for it because the status is below 200, and the next status line clears the flag.
    if (raw.empty()) {
        complete_ = true;
        return;
    }
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
            v.remove_suffix(1);
        return v;
    };
    if (raw.front() == ' ' || raw.front() == '\t') {
        // A folded continuation of the previous value.
        if (!raw_.empty()) {
            // A continuation with no earlier header is dropped. Otherwise it joins the last value
            // with one space: "X-A: one" then "  two" gives "one two".
            raw_.back().second += ' ';
            raw_.back().second += trim(raw);
        }
        return;
    }
    auto colon = raw.find(':');
    // A line with no colon, or whose name is not a token (for example, a space before the colon),
    // is skipped and does not fail the head.
    if (colon == std::string_view::npos || !is_token(raw.substr(0, colon))) return;
    // Names are stored lower case so that lookups need no case folding. Values are trimmed only at
    // their ends.
    raw_.emplace_back(ascii_lower(raw.substr(0, colon)), std::string(trim(raw.substr(colon + 1))));
}

std::optional<std::string> AnswerHead::first(std::string_view lower_name) const {
    // The scan runs in arrival order, so for a repeated header the earliest value wins.
    for (const auto& [name, value] : raw_)
        if (name == lower_name) return value;
    return std::nullopt;
}

HeaderPairs AnswerHead::pairs() const {
    // Group by name in the order of each name's first appearance.
    std::unordered_map<std::string_view, size_t> group_of;
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < raw_.size(); ++i) {
        // emplace leaves an existing key untouched, so fresh is true only for a name's first
        // occurrence. Names a, b, a give groups {0,2} and {1}, and the output order a, a, b.
        auto [it, fresh] = group_of.emplace(raw_[i].first, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    HeaderPairs out;
    for (const auto& g : groups)
        for (size_t i : g)
            if (is_visible_text(raw_[i].second)) out.push_back(raw_[i]);
    return out;
}

}  // namespace corvane::http
