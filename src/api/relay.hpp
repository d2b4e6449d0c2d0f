#pragma once
// The sending side of ApiClient: each request one transfer on the relay's
// HTTP loop ("api-http"), the reach policy checked before every redirect
// hop, one deadline over all hops, the answer cap.

#include <memory>

#include "api/api_client.hpp"
#include "http/curl_loop.hpp"

namespace corvane::api {

class Relay {
  public:
    static Result<std::unique_ptr<Relay>> start(ApiClientOptions options);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    const ApiClientOptions& options() const { return options_; }

    // Sends a checked request whose address the policy has already allowed.
    void send(http::Request request, ApiClient::Done done);

  private:
    explicit Relay(ApiClientOptions options) : options_(std::move(options)) {}

    ApiClientOptions options_;
    std::unique_ptr<http::CurlLoop> loop_;
};

}  // namespace corvane::api
