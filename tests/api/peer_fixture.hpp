#pragma once
// Tests against the loopback peer: one peer per test program, and a client
// that trusts its certificate and finds the maker's domain on loopback.

#include <gtest/gtest.h>

#include <memory>

#include "harness.hpp"
#include "test_server.hpp"

namespace corvane::testing {

class PeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer_ = new TestServer(std::string(api_maker_domain())); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(peer_->ok()) << peer_->error(); }

    static const std::string& domain() {
        static const std::string d(api_maker_domain());
        return d;
    }
    static std::string http(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(peer_->http_port()) + path;
    }
    static std::string https(const std::string& host, const std::string& path) {
        return "https://" + host + ":" + std::to_string(peer_->https_port()) + path;
    }

    // The relay's own settings, plus trust in the test certificate and the
    // maker's names pinned to loopback, so nothing leaves the machine.
    static ApiClientOptions options() {
        auto o = api_client_options();
        o.ca_file = peer_->ca_file();
        auto port = std::to_string(peer_->https_port());
        o.resolve = {domain() + ":" + port + ":127.0.0.1",
                     "a.b." + domain() + ":" + port + ":127.0.0.1"};
        return o;
    }
    static std::shared_ptr<ApiClient> client(ApiClientOptions o = options()) {
        auto c = ApiClient::create(std::move(o));
        return c ? std::move(c).value() : nullptr;
    }

    static inline TestServer* peer_ = nullptr;
};

// The echo page's view of the request: {method, headers [[name, value]...], body}.
inline json echoed(const Answer& a) {
    if (!a.ok || a.value["status"] != 200) return json{{"failed", a.ok ? a.value.dump() : a.text}};
    return json::parse(unb64(a.value["body"]));
}

// The values of one header name (any case) the echo page received.
inline std::vector<std::string> values_of(const json& echo, std::string_view lower_name) {
    std::vector<std::string> out;
    for (const auto& h : echo.value("headers", json::array()))
        if (http::ascii_lower(h[0].get<std::string>()) == lower_name) out.push_back(h[1]);
    return out;
}

}  // namespace corvane::testing
