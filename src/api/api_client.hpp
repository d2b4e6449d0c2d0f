#pragma once
// ApiClient: the HTTP relay's one client, shared by every api_fetch call.
// Requests run on one curl multi handle driven by one thread; each answer is
// handed to the caller's `done`. Redirects are followed here, not by curl,
// so that the reach policy sees every hop before anything connects to it.
//
// Start-up builds it once with new_api_client() and registers it as managed
// state; destroy it before the runtime that its answers are posted to.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>
#include "api/api_request.hpp"

namespace corvane {

namespace api {
class Relay;
}

// The maker's server domain this build was configured with.
std::string_view api_maker_domain();

struct ApiClientOptions {
    std::string user_agent;                        // "" = no User-Agent header
    std::chrono::milliseconds total_timeout{0};    // one deadline for all hops; 0 = none
    std::chrono::milliseconds connect_timeout{0};  // per connection; 0 = curl's default
    std::string maker_domain;
    uint64_t answer_cap = 64ull << 20;  // bytes of answer body
    int max_redirects = 10;
    // For tests: a trust anchor file used instead of the system's (empty:
    // the system's), and curl resolve overrides ("host:port:address").
    std::string ca_file;
    std::vector<std::string> resolve;
};

// The relay's settings: "CorvaneDesktop/1.16.1", 120 s, 15 s, this build's domain.
ApiClientOptions api_client_options();

class ApiClient {
  public:
    using Done = std::function<void(Result<ApiResponse>)>;

    static Result<std::shared_ptr<ApiClient>> create(ApiClientOptions options);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // Sends one request. `done` runs exactly once: on the calling thread for
    // a request refused before sending, else on the client's thread.
    void fetch(ApiRequest request, Done done);

    const ApiClientOptions& options() const;

  private:
    explicit ApiClient(std::unique_ptr<api::Relay> relay);
    std::unique_ptr<api::Relay> relay_;
};

// The client with the relay's settings; when that cannot be built, a plain
// one without user agent or time-outs; when neither can, the program stops.
std::shared_ptr<ApiClient> new_api_client();

}  // namespace corvane
