/*
 * Tests FeedClient against one HTTPS TestServer shared by the whole suite. Routes are set per
 * test, requests are built with `request`, and the server's log shows what was sent. Successful
 * answers carry status and body through, including 204, 404 and a followed redirect. Failures are
 * compared through describe_http_error's text or through the error's kind: a time-out, a refused
 * connection, an oversize answer, an untrusted certificate, a non-http scheme, a deadline and a
 * stop.
 */
#include "update/feed_http.hpp"

#include <gtest/gtest.h>

#include "test_server.hpp"

namespace corvane {
namespace {

using testing::TestServer;
using testing::unused_port;

HttpRequest request(std::string url, long seconds, std::vector<std::string> headers = {}) {
    HttpRequest r;
    r.url = std::move(url);
    r.timeout_seconds = seconds;
    r.headers = std::move(headers);
    return r;
}

class FeedHttpTest : public ::testing::Test {
  protected:
    // The server is created once and deleted once; SetUp clears its routes and log so that each
    // test starts from none.
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        ASSERT_TRUE(server_->ok()) << server_->error();
        server_->clear();
    }
    // The test CA file is what lets the TLS handshake with the test server succeed; the last
    // failure case leaves it empty.
    FeedClient client() const { return FeedClient({"CorvaneDesktop/test", server_->ca_file()}); }
    // Turns either outcome into one line, used both for comparison and in assertion messages.
    static std::string describe(const std::variant<FeedClient::Answer, HttpError>& r, long s) {
        if (auto* e = std::get_if<HttpError>(&r)) return describe_http_error(*e, s);
        return "answered " + std::to_string(std::get<FeedClient::Answer>(r).status);
    }
    static inline TestServer* server_ = nullptr;
};

TEST_F(FeedHttpTest, AnswersAndTheRequestAsSent) {
    server_->route("/offer", {{"body", "{\"a\":1}"}});
    server_->route("/none", {{"status", 204}});
    server_->route("/gone", {{"status", 404}, {"body", "no"}});
    server_->route("/moved", {{"status", 302}, {"headers", {{"Location", "/offer"}}}});
    auto r = request(server_->https("/offer?running=x"), 5, {"Accept: application/json"});
    auto a = client().get_text(r, 1024);
    ASSERT_TRUE(std::holds_alternative<FeedClient::Answer>(a)) << describe(a, 5);
    EXPECT_EQ(std::get<FeedClient::Answer>(a).status, 200);
    EXPECT_EQ(std::get<FeedClient::Answer>(a).body, "{\"a\":1}");
    auto log = server_->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/offer?running=x");
    auto headers = log[0]["headers"].dump();
    EXPECT_NE(headers.find("[\"User-Agent\",\"CorvaneDesktop/test\"]"), std::string::npos);
    EXPECT_NE(headers.find("[\"Accept\",\"application/json\"]"), std::string::npos);

    // The 404 route has the body "no", yet the body expected back is empty. The 302 is followed
    // and yields /offer's answer with status 200.
    for (auto [path, status, body] : {std::tuple{"/none", 204, ""}, std::tuple{"/gone", 404, ""},
                                      std::tuple{"/moved", 200, "{\"a\":1}"}}) {
        r.url = server_->https(path);
        auto got = client().get_text(r, 1024);
        ASSERT_TRUE(std::holds_alternative<FeedClient::Answer>(got)) << path << describe(got, 5);
        EXPECT_EQ(std::get<FeedClient::Answer>(got).status, status) << path;
        EXPECT_EQ(std::get<FeedClient::Answer>(got).body, body) << path;
    }
}

TEST_F(FeedHttpTest, FailuresByKind) {
    server_->route("/stall", {{"body", "0123456789"}, {"stall_after", 2}});
    // The body exceeds 1024 bytes, the limit passed to get_text, and is sent chunked.
    server_->route("/big", {{"repeat", 2000}, {"chunked", true}});
    server_->route("/to-file",
                   {{"status", 302}, {"headers", {{"Location", "file:///etc/hostname"}}}});
    // A port from unused_port has no listener, so the connection is refused.
    const std::string refused = "https://127.0.0.1:" + std::to_string(unused_port()) + "/x";
    // Only the stall waits for its time-out; the others have a long one, so
    // that a slow handshake on a loaded machine does not end them first.
    struct Case {
        std::string url;
        FeedClient client;
        int timeout_seconds;
        std::string expected;
    };
    const Case cases[] = {
        {server_->https("/stall"), client(), 1, "no answer in 1 s"},
        {refused, client(), 60, "could not connect"},
        {server_->https("/big"), client(), 60, "the answer is larger than 1024 bytes"},
        // The test certificate is not trusted without the CA file.
        {server_->https("/big"), FeedClient({"ua", ""}), 60, "could not connect"},
    };
    for (const auto& c : cases) {
        auto r = request(c.url, c.timeout_seconds);
        // The time-out passed to describe matches the request's own, so the first case's text
        // names 1 s.
        EXPECT_EQ(describe(c.client.get_text(r, 1024), c.timeout_seconds), c.expected) << c.url;
    }
    // Protocols other than http and https are refused, also as a redirect's target.
    for (auto url : {std::string("file:///etc/hostname"), server_->https("/to-file")}) {
        auto r = request(url, 5);
        auto got = client().get_text(r, 1024);
        ASSERT_TRUE(std::holds_alternative<HttpError>(got)) << url;
        EXPECT_EQ(std::get<HttpError>(got).kind, HttpError::Kind::Other) << url;
    }
    // The deadline and a stop end a stalled answer before its time-out.
    auto late = request(server_->https("/stall"), 60);
    // The 300 ms deadline ends the wait long before the 60 s time-out. describe is given 5, so its
    // text shows only that a time-out was reported.
    late.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    EXPECT_EQ(describe(client().get_text(late, 1024), 5), "no answer in 5 s");
    std::stop_source stop;
    // The stop is requested before the call, so get reports Stopped instead of waiting on the
    // stalled route.
    stop.request_stop();
    auto stopped = request(server_->https("/stall"), 60);
    stopped.stop = stop.get_token();
    auto got = client().get(stopped);
    ASSERT_TRUE(std::holds_alternative<HttpError>(got));
    EXPECT_EQ(std::get<HttpError>(got).kind, HttpError::Kind::Stopped);
}

}  // namespace
}  // namespace corvane
