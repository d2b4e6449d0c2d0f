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

namespace corvane::testing {

struct Answer {
    bool ok = false;
    json value;        // the resolved value
    std::string text;  // the rejection text
};

class Harness {
  public:
    explicit Harness(std::shared_ptr<ApiClient> client)
        : runtime_(2), router_(App{events_, runtime_, state_}) {
        if (client) state_.manage(std::move(client));
        register_api_commands(router_);
    }

    // `payload` is the whole argument object, e.g. {"request": {...}}.
    Answer call(json payload) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto reply = Reply::make(
            "api_fetch",
            [promise](const json& v) {
                promise->set_value({true, v, {}});
            },
            [promise](const std::string& m) {
                promise->set_value({false, nullptr, m});
            });
        router_.dispatch(Call{"api_fetch", std::move(payload), std::move(reply)});
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {false, nullptr, "no answer"};
        return future.get();
    }

    Answer fetch(json request) { return call(json{{"request", std::move(request)}}); }

  private:
    // The client (in the state) goes before the runtime its answers are posted to.
    RecordingEventSink events_;
    Runtime runtime_;
    ManagedState state_;
    Router router_;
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
