#pragma once
// GET requests to the maker's feeds over libcurl: http and https only (every
// redirect hop too), TLS verification on, the certificate authorities
// injectable for tests. Blocking: callers run it on the blocking pool or on a
// thread that may wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

struct FeedClientOptions {
    std::string user_agent;  // "CorvaneDesktop/{version}" unless a test says otherwise
    std::string ca_file;     // empty: the system's certificate authorities
};

struct HttpError {
    enum class Kind {
        TimedOut,  // the exchange's time-out or deadline passed with the answer stalled
        TooSlow,   // the same while the body still arrived; `received` says how much
        Connect,   // no connection: refused, host not found, TLS handshake refused
        Stopped,   // the caller asked to stop
        Refused,   // a body callback refused a chunk; `text` is its reason
        Other,
    };
    Kind kind = Kind::Other;
    std::string text;       // the client's own text, without the URL
    uint64_t received = 0;  // body bytes that arrived
};

// The short text of a failure: "no answer in {} s", "too slow: only {} bytes
// arrived in {} s", "could not connect", or its own text.
std::string describe_http_error(const HttpError& error, long seconds);

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    long timeout_seconds = 30;         // for the whole exchange
    // A cut-off besides the time-out; passing it counts as a time-out.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::stop_token stop;  // a stop ends the exchange at once
    // Once the status is known, before any body: the status and the announced
    // length (when the answer states it exactly). A text refuses the answer.
    std::function<std::optional<std::string>(long status, std::optional<uint64_t> length)>
        on_response;
    // Each piece of the body; a text refuses it and ends the exchange.
    std::function<std::optional<std::string>(std::string_view chunk)> on_body;
};

struct HttpOutcome {
    long status = 0;
};

class FeedClient {
  public:
    explicit FeedClient(FeedClientOptions options) : options_(std::move(options)) {}

    // Fails when the request could not be made or its answer could not be read.
    std::variant<HttpOutcome, HttpError> get(const HttpRequest& request) const;

    // The body whole when the status is 200..299, at most `limit` bytes
    // (more is a Refused failure); for any other status, the status alone.
    struct Answer {
        long status = 0;
        std::string body;
    };
    std::variant<Answer, HttpError> get_text(const HttpRequest& request, size_t limit) const;

    const FeedClientOptions& options() const { return options_; }

  private:
    FeedClientOptions options_;
};

}  // namespace corvane
