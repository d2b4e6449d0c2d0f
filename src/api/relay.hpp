#pragma once
// The sending side of ApiClient: one request per curl easy handle on the
// shared CurlLoop, redirects followed hop by hop with the reach policy
// checked before each one, one deadline over all hops, the answer cap.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "api/curl_loop.hpp"
#include "api/url.hpp"

namespace corvane::api {

// One api_fetch call across its hops.
struct Job {
    std::string method;   // upper case, a token
    HeaderPairs headers;  // checked, the dropped names gone
    std::optional<std::string> body;
    ApiClient::Done done;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    int redirects = 0;

    void finish(Result<ApiResponse> r);
};

class Relay {
  public:
    static Result<std::unique_ptr<Relay>> start(ApiClientOptions options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    const ApiClientOptions& options() const { return options_; }

    // Sends `job` to `url`, which the policy has already allowed.
    void send(std::shared_ptr<Job> job, Url url);

  private:
    struct Hop;
    explicit Relay(ApiClientOptions options);
    Result<void> configure(Hop& hop, std::optional<std::chrono::milliseconds> remaining);
    void finished(const std::shared_ptr<Hop>& hop, CURLcode code, bool stopped);
    void follow(const std::shared_ptr<Hop>& hop);

    ApiClientOptions options_;
    curl_slist* resolve_ = nullptr;
    std::unique_ptr<CurlLoop> loop_;
};

}  // namespace corvane::api
