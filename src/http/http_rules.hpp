#pragma once
// The HTTP texts and byte rules of the relay: tokens, header values, the
// request headers it never passes on, the reason phrases, and the answer
// headers as the page receives them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <vector>
#include "core/utf8.hpp"

namespace corvane::http {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// An HTTP token (method or header name): one or more tchar.
bool is_token(std::string_view s);
// A request header value: anything but CR, LF and NUL.
bool is_header_value(std::string_view s);
// Names the page may not set: host, origin, cookie, referer, connection, content-length.
bool is_dropped_request_header(std::string_view name);
// Every byte a tab or visible ASCII (space to '~').
bool is_visible_text(std::string_view s);

// The standard reason phrase of a status code, "" for a code that has none.
std::string_view reason_phrase(uint16_t status);

// The header lines of one answer, fed in as curl hands them over (status
// lines included; an interim 1xx head is forgotten when the next one starts).
class AnswerHead {
  public:
    void line(std::string_view raw);

    // The blank line after a final (non-1xx) status line has been seen.
    bool complete() const { return complete_ && status_ >= 200; }
    int status() const { return status_; }
    // The first value of a header, name in lower case.
    std::optional<std::string> first(std::string_view lower_name) const;
    // One pair per value, values of one name together in the order of the
    // name's first appearance, names in lower case; values with bytes outside
    // tab and visible ASCII left out.
    HeaderPairs pairs() const;

  private:
    int status_ = 0;
    bool complete_ = false;
    std::vector<std::pair<std::string, std::string>> raw_;
};

}  // namespace corvane::http
