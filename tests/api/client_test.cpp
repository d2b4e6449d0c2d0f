/*
 * Tests the relay behind the api_fetch command against the shared loopback peer from PeerTest.
 * Most tests go through a Harness, the router path the page uses, and read the JSON answer:
 * status, statusText, lowercased header pairs and a base64 body. The deadline, size-cap and
 * shutdown tests call fetch_now directly on clients built with their own options, so they see the
 * client's raw error texts. The texts distinguish the two failure phases: "request to HOST failed"
 * before an answer head arrives, and "reading the answer from HOST failed" while the body is read.
 */
#include <gtest/gtest.h>

#include "peer_fixture.hpp"

namespace corvane::testing {
namespace {

using Vals = std::vector<std::string>;

// PeerTest::SetUp runs first so that a dead peer stops the test before a client is built. The
// ASSERT then ends SetUp if the client cannot be created.
class Relay : public PeerTest {
  protected:
    void SetUp() override {
        PeerTest::SetUp();
        api = client();
        ASSERT_TRUE(api);
        h = std::make_unique<Harness>(api);
    }
    std::shared_ptr<ApiClient> api;
    std::unique_ptr<Harness> h;
};

// Any HTTP status, including 404 and 500, is a successful answer with ok set. ok turns false only
// when no answer comes back. 299 has no known reason phrase, so its statusText is empty.
TEST_F(Relay, AnyStatusIsAnAnswer) {
    struct Case {
        int status;
        const char* text;
    };
    for (const Case& c : {Case{404, "Not Found"}, Case{500, "Internal Server Error"}, Case{299, ""},
                          Case{200, "OK"}}) {
        auto a = h->fetch(request("GET", http("/status/" + std::to_string(c.status))));
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.value["status"], c.status);
        EXPECT_EQ(a.value["statusText"], c.text);
        EXPECT_EQ(unb64(a.value["body"]), "status " + std::to_string(c.status));
    }
}

// Only names starting with "x-" are compared, so headers the peer adds itself do not matter.
// Values of the same name come back as separate adjacent pairs in their original order.
TEST_F(Relay, AnswerHeadersAreGroupedAndFiltered) {
    auto a = h->fetch(request("GET", http("/headers")));
    ASSERT_TRUE(a.ok) << a.text;
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& p : a.value["headers"]) {
        // Each header is a [name, value] pair with the name already lowercased.
        ASSERT_EQ(p.size(), 2u);
        auto name = p[0].get<std::string>();
        EXPECT_EQ(name, http::ascii_lower(name));
        if (name.starts_with("x-")) ours.emplace_back(name, p[1]);
    }
    // X-Wide (a byte above '~') and X-Ctl (a control byte) are left out.
    decltype(ours) want = {
        {"x-b", "1"}, {"x-b", "2"}, {"x-a", "a"}, {"x-a", "c"}, {"x-tab", "a\tb"}};
    EXPECT_EQ(ours, want);
    EXPECT_EQ(unb64(a.value["body"]), "ok");
}

// The method arrives uppercased, from "patch". Host is replaced by the peer's real address.
// Content-Length is recomputed from the body ("hello" is 5 bytes, not 99). Both x-a values and the
// empty X-Empty are kept, and the user agent is the relay's fixed one.
TEST_F(Relay, RequestHeaderRulesMethodAndBody) {
    json headers = json::array({
        {"Cookie", "c=1"},
        {"X-A", "1"},
        {"Host", "evil.example"},
        {"Origin", "https://evil.example"},
        {"REFERER", "https://evil.example/"},
        {"Connection", "close"},
        {"Content-Length", "99"},
        {"x-a", "2"},
        {"X-Empty", ""},
        {"Authorization", "Bearer t"},
    });
    auto r = request("patch", http("/echo"), headers);
    r["body"] = b64("hello");
    auto echo = echoed(h->fetch(r));
    ASSERT_FALSE(echo.contains("failed")) << echo;
    EXPECT_EQ(echo["method"], "PATCH");
    EXPECT_EQ(unb64(echo["body"]), "hello");
    EXPECT_EQ(values_of(echo, "x-a"), (Vals{"1", "2"}));
    EXPECT_EQ(values_of(echo, "x-empty"), Vals{""});
    EXPECT_EQ(values_of(echo, "authorization"), Vals{"Bearer t"});
    EXPECT_EQ(values_of(echo, "host"), Vals{"127.0.0.1:" + std::to_string(peer_->http_port())});
    EXPECT_EQ(values_of(echo, "content-length"), Vals{"5"});
    EXPECT_EQ(values_of(echo, "user-agent"), Vals{"CorvaneDesktop/1.16.1"});
    // content-type and expect were never sent; this checks the relay adds neither.
    for (const char* gone : {"cookie", "origin", "referer", "connection", "content-type", "expect"})
        EXPECT_TRUE(values_of(echo, gone).empty()) << gone;
}

// A HEAD answer has an empty body string. A GET may still carry a body.
TEST_F(Relay, MethodsWithAndWithoutBody) {
    auto head = h->fetch(request("head", http("/status/200")));
    ASSERT_TRUE(head.ok) << head.text;
    EXPECT_EQ(head.value["status"], 200);
    EXPECT_EQ(head.value["body"], "");

    auto get = request("GET", http("/echo"));
    get["body"] = b64("in a GET");
    auto echo = echoed(h->fetch(get));
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(unb64(echo["body"]), "in a GET");

    // An empty body is a body; no body is none, whatever the method.
    auto post = request("POST", http("/echo"), json::array({{"Content-Type", "text/plain"}}));
    // An empty body differs from an absent one: it is sent, with Content-Length 0.
    post["body"] = "";
    echo = echoed(h->fetch(post));
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(values_of(echo, "content-length"), Vals{"0"});
    EXPECT_EQ(values_of(echo, "content-type"), Vals{"text/plain"});
    // DELETE is sent without a body, so the echoed body decodes to an empty string.
    echo = echoed(h->fetch(request("DELETE", http("/echo"))));
    EXPECT_EQ(echo["method"], "DELETE");
    EXPECT_EQ(unb64(echo["body"]), "");
}

// The maker's domain and a subdomain are pinned to loopback by options(). All three hosts must
// pass TLS verification against the test CA.
TEST_F(Relay, MakerDomainOverVerifiedTls) {
    for (const auto& host : {domain(), "a.b." + domain(), std::string("127.0.0.1")}) {
        auto echo = echoed(h->fetch(request("GET", https(host, "/echo"))));
        ASSERT_FALSE(echo.contains("failed")) << host << ": " << echo;
        EXPECT_EQ(echo["method"], "GET");
    }
    // Without the test certificate among its trust anchors, the client refuses the peer.
    auto o = options();
    // With ca_file cleared, the client keeps only its default trust anchors, and the test
    // certificate is not among them.
    o.ca_file.clear();
    auto strict = client(o);
    ASSERT_TRUE(strict);
    auto a = fetch_now(*strict, {"GET", https(domain(), "/echo"), {}, std::nullopt});
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().starts_with("request to " + domain() + " failed: ")) << a.error();
}

TEST_F(Relay, ConnectionRefused) {
    // A zero port means none could be found. Nothing listens on the port returned.
    int port = unused_port();
    ASSERT_NE(port, 0);
    auto a = h->fetch(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("request to 127.0.0.1 failed: ")) << a.text;
}

// The cap is inclusive: exactly 1000 bytes is accepted and 1001 is refused. Both cases are tried
// with a stated length and with chunked transfer, so the limit holds whether or not the size is
// known up front.
TEST_F(Relay, AnswerCap) {
    auto small = options();
    small.answer_cap = 1000;
    auto capped = client(small);
    ASSERT_TRUE(capped);
    auto big = [&](ApiClient& c, uint64_t n, bool chunked) {
        std::string url = http("/big?n=" + std::to_string(n) + (chunked ? "&chunked=1" : ""));
        return fetch_now(c, {"GET", url, {}, std::nullopt});
    };
    for (bool chunked : {false, true}) {
        auto at = big(*capped, 1000, chunked);
        ASSERT_TRUE(at) << at.error();
        EXPECT_EQ(at->body, std::string(1000, 'x'));
        auto over = big(*capped, 1001, chunked);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(),
                  "reading the answer from 127.0.0.1 failed: answer larger than "
                  "1000 bytes");
    }
    // The relay's own cap, for an answer that says its length and one that does not.
    for (bool chunked : {false, true}) {
        // 64u << 20 is 67108864, the default cap from api_client_options, so one byte more must
        // fail. The fixture's client uses that default.
        auto over = big(*api, (64u << 20) + 1, chunked);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(),
                  "reading the answer from 127.0.0.1 failed: answer larger than "
                  "67108864 bytes");
    }
}

// With a 300 ms deadline, a stalled head fails in the request phase. A head that arrives followed
// by a stalled body fails in the reading phase, so one deadline covers both.
TEST_F(Relay, DeadlineCoversHeadAndBody) {
    auto o = options();
    o.total_timeout = std::chrono::milliseconds(300);
    auto quick = client(o);
    ASSERT_TRUE(quick);
    auto head = fetch_now(*quick, {"GET", http("/slow-head?s=30"), {}, std::nullopt});
    ASSERT_FALSE(head);
    EXPECT_TRUE(head.error().starts_with("request to 127.0.0.1 failed: ")) << head.error();
    auto body = fetch_now(*quick, {"GET", http("/slow-body?s=30"), {}, std::nullopt});
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().starts_with("reading the answer from 127.0.0.1 failed: "))
        << body.error();
}

// Each hop is quick enough on its own; together they pass the one deadline.
TEST_F(Relay, OneDeadlineForAllHops) {
    // Each hop waits 0.15 s. One hop fits inside 1000 ms, but nine take about 1.35 s and must fail
    // even though no single hop is slow.
    auto o = options();
    o.total_timeout = std::chrono::milliseconds(1000);
    auto quick = client(o);
    ASSERT_TRUE(quick);
    auto one = fetch_now(*quick, {"GET", http("/slow-redirect?s=0.15&n=1"), {}, std::nullopt});
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->body, "arrived");
    auto many = fetch_now(*quick, {"GET", http("/slow-redirect?s=0.15&n=9"), {}, std::nullopt});
    ASSERT_FALSE(many);
    EXPECT_TRUE(many.error().starts_with("request to 127.0.0.1 failed: ")) << many.error();
}

// One slow answer holds up no other, and closing the client ends it with a text.
TEST_F(Relay, SharedByManyCallsAndClosedCleanly) {
    // The test uses its own client so that resetting it later leaves the fixture's client alone.
    auto own = client();
    ASSERT_TRUE(own);
    std::promise<Result<ApiResponse>> slow;
    auto slow_answer = slow.get_future();
    // The callback captures the promise by reference. This holds because the promise lives until
    // the end of the test, after the callback has run.
    own->fetch({"GET", http("/slow-head?s=30"), {}, std::nullopt},
               [&slow](Result<ApiResponse> r) { slow.set_value(std::move(r)); });
    std::vector<std::future<Result<ApiResponse>>> quick;
    for (int i = 0; i < 8; ++i) {
        // Eight concurrent fetch_now calls on the same client must all finish while the slow
        // request is still pending.
        quick.push_back(std::async(std::launch::async, [&, i] {
            return fetch_now(*own, {"GET", http("/status/" + std::to_string(200 + i)), {}, {}});
        }));
    }
    for (int i = 0; i < 8; ++i) {
        auto r = quick[i].get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200 + i);
    }
    // A zero-length wait checks that the slow answer is still outstanding without blocking.
    EXPECT_EQ(slow_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Dropping this reference shuts the client down. The pending callback must still run, within
    // 10 s, with the shutdown error text.
    own.reset();
    ASSERT_EQ(slow_answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = slow_answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "request to 127.0.0.1 failed: the HTTP client was shut down");
}

}  // namespace
}  // namespace corvane::testing
