#pragma once
// Calls api_fetch the way the page does, through the router, and waits for
// the answer.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "api/api_client.hpp"
#include "api/commands.hpp"
#include "core/base64.hpp"
#include "router_harness.hpp"

namespace corvane::testing {

using test::Answer;

// The api_fetch row over `client` (none: the state holds no client).
class Harness : public test::RouterHarness {
  public:
    explicit Harness(std::shared_ptr<ApiClient> client) {
        if (client) state.manage(std::move(client));
        register_api_commands(router);
    }

    // `payload` is the whole argument object, e.g. {"request": {...}}.
    Answer call(json payload) { return RouterHarness::call("api_fetch", std::move(payload)); }

    Answer fetch(json request) { return call(json{{"request", std::move(request)}}); }
};

inline json request(std::string method, std::string url, json headers = json::array()) {
    return json{{"method", std::move(method)}, {"url", std::move(url)}, {"headers", headers}};
}

inline std::string b64(std::string_view s) {
    return encode_base64(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

inline std::string unb64(const json& v) {
    auto bytes = decode_payload(v.get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

// The client's own answer, without the router.
inline Result<ApiResponse> fetch_now(ApiClient& client, ApiRequest r) {
    auto promise = std::make_shared<std::promise<Result<ApiResponse>>>();
    auto future = promise->get_future();
    client.fetch(std::move(r),
                 [promise](Result<ApiResponse> a) { promise->set_value(std::move(a)); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return fail("no answer");
    return future.get();
}

}  // namespace corvane::testing
