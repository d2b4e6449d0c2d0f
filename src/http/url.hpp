#pragma once
// One parsed absolute URL. The same handle is read by the reach policy and
// given to curl, so the host that is checked is the host that is connected to.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane::http {

class Url {
  public:
    // Failure: the parser's own text.
    static Result<Url> parse(std::string_view text);

    // A Location value (absolute or relative) read against this URL.
    Result<Url> join(std::string_view location) const;

    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;
    Url(Url&&) = default;
    Url& operator=(Url&&) = default;

    const std::string& scheme() const { return scheme_; }  // lower case
    // The host as the parser gives it: IPv6 addresses in brackets, "" when none.
    const std::string& host() const { return host_; }
    long port() const { return port_; }  // the scheme's port when none is written
    std::string text() const;
    // Same scheme, host (ASCII case aside) and port.
    bool same_origin(const Url& other) const;

    CURLU* handle() const { return u_.get(); }

  private:
    struct Free {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    explicit Url(CURLU* u);
    static Result<Url> adopt(CURLU* u, std::string_view text);

    std::unique_ptr<CURLU, Free> u_;
    std::string scheme_;
    std::string host_;
    long port_ = 0;
};

}  // namespace corvane::http
