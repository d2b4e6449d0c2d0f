/*
 * Tests how the relay follows redirects served by the loopback peer. bounce builds a URL to the
 * peer's /redirect page with a status code and a percent-escaped target. The tests cover how each
 * status rewrites the method and body, the reach policy applied to every hop, dropping
 * Authorization when the host changes, the hop limit, and redirects that are not followed. Each
 * test uses a fresh client wrapped in a Harness, so requests take the same router path as the
 * page.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

#include "peer_fixture.hpp"

namespace corvane::testing {
namespace {

using Vals = std::vector<std::string>;

// PeerTest::SetUp runs first so that a dead peer stops the test before a client is built.
class Redirects : public PeerTest {
  protected:
    void SetUp() override {
        PeerTest::SetUp();
        api = client();
        ASSERT_TRUE(api);
        h = std::make_unique<Harness>(api);
    }
    // Escapes every byte except letters, digits, '/', '.' and '-' as %XX in uppercase hex, so a
    // full target URL survives as one query value; ':' becomes %3A.
    static std::string bounce(int code, const std::string& to) {
        std::string escaped;
        for (unsigned char c : to) {
            if (std::isalnum(c) || c == '/' || c == '.' || c == '-')
                escaped += static_cast<char>(c);
            else
                escaped += fmt::format("%{:02X}", c);
        }
        return http("/redirect?code=" + std::to_string(code) + "&to=" + escaped);
    }
    std::shared_ptr<ApiClient> api;
    std::unique_ptr<Harness> h;
};

TEST_F(Redirects, MethodAndBodyFollowTheStatus) {
    struct Case {
        int code;
        const char* method;
        const char* then_method;
        bool keeps_body;
    };
    // 301 and 302 turn POST into GET and drop the body, yet 302 keeps PUT with its body. 303
    // always becomes GET. 307 and 308 keep both method and body.
    const Case cases[] = {
        {301, "GET", "GET", false},  {301, "POST", "GET", false}, {302, "POST", "GET", false},
        {302, "PUT", "PUT", true},   {303, "PUT", "GET", false},  {303, "POST", "GET", false},
        {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
    };
    for (const auto& c : cases) {
        std::string what = std::to_string(c.code) + " " + c.method;
        // Every method but GET is sent with a body.
        bool with_body = std::string(c.method) != "GET";
        auto r = request(c.method, bounce(c.code, "/echo"),
                         json::array({{"Content-Type", "text/plain"}}));
        if (with_body) r["body"] = b64("payload");
        auto echo = echoed(h->fetch(r));
        ASSERT_FALSE(echo.contains("failed")) << what << ": " << echo;
        EXPECT_EQ(echo["method"], c.then_method) << what;
        EXPECT_EQ(unb64(echo["body"]), c.keeps_body ? "payload" : "") << what;
        // Content-Type travels with the body. It stays when the body is kept, and also for a GET
        // that had no body to drop; it is removed when a redirect drops the body.
        EXPECT_EQ(values_of(echo, "content-type").size(), c.keeps_body || !with_body ? 1u : 0u)
            << what;
    }
}

// Each target is reached only through a 302, and the refusal must name that hop's host. The
// userinfo case checks that the host after '@' is the one judged.
TEST_F(Redirects, HopsToRefusedAddressesAreRefused) {
    struct Case {
        std::string to;
        std::string host;
    };
    const Case cases[] = {
        {"http://169.254.1.1/x", "169.254.1.1"},
        {"http://[fe80::1]/", "[fe80::1]"},
        {"http://" + domain() + "/", domain()},
        {"https://" + domain() + ".evil.example/", domain() + ".evil.example"},
        {"ftp://127.0.0.1/", "127.0.0.1"},
        {"http://evil.example@8.8.8.8/", "8.8.8.8"},
    };
    for (const auto& c : cases) {
        auto a = h->fetch(request("GET", bounce(302, c.to)));
        ASSERT_FALSE(a.ok) << c.to;
        EXPECT_EQ(a.text, "the desktop app only reaches its own server, not " + c.host) << c.to;
    }
}

// Loopback by name, the maker's domain and its subdomain are all followed through a 307.
TEST_F(Redirects, HopsToAllowedAddressesAreFollowed) {
    for (const auto& to : {"http://localhost:" + std::to_string(peer_->http_port()) + "/echo",
                           https(domain(), "/echo"), https("a.b." + domain(), "/echo")}) {
        auto echo = echoed(h->fetch(request("GET", bounce(307, to))));
        ASSERT_FALSE(echo.contains("failed")) << to << ": " << echo;
        EXPECT_EQ(echo["method"], "GET");
    }
}

// A redirect to the same host keeps Authorization. Moving to "localhost" on the same port is a
// different host name, so Authorization is dropped while the other headers stay.
TEST_F(Redirects, AuthorizationStaysWithItsHost) {
    json auth = json::array({{"Authorization", "Bearer t"}, {"X-Keep", "1"}});
    auto same = echoed(h->fetch(request("GET", bounce(302, http("/echo")), auth)));
    EXPECT_EQ(values_of(same, "authorization"), Vals{"Bearer t"});
    auto other = "http://localhost:" + std::to_string(peer_->http_port()) + "/echo";
    auto moved = echoed(h->fetch(request("GET", bounce(302, other), auth)));
    ASSERT_FALSE(moved.contains("failed")) << moved;
    EXPECT_TRUE(values_of(moved, "authorization").empty());
    EXPECT_EQ(values_of(moved, "x-keep"), Vals{"1"});
}

// A page that keeps redirecting is stopped by the hop limit, with this text.
TEST_F(Redirects, EndlessRedirectsStop) {
    auto a = h->fetch(request("GET", http("/loop")));
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.text, "request to 127.0.0.1 failed: too many redirects");
}

TEST_F(Redirects, WithoutUsableLocationTheRedirectIsTheAnswer) {
    // 304 and 300 are not followed; a Location curl cannot read leaves the answer as it is.
    for (const auto& url :
         {bounce(304, "/echo"), bounce(300, "/echo"), bounce(302, "http://a b/")}) {
        // The redirect comes back as an ordinary answer carrying its own status, not the echo
        // page's 200.
        auto a = h->fetch(request("GET", url));
        ASSERT_TRUE(a.ok) << url << ": " << a.text;
        EXPECT_NE(a.value["status"], 200) << url;
    }
}

}  // namespace
}  // namespace corvane::testing
