// The loop's own promises: one transfer ends without the others, a stop
// answers every transfer, and a hop rule sees each redirect.

#include "http/curl_loop.hpp"

#include <gtest/gtest.h>

#include <future>

#include "eventually.hpp"
#include "test_server.hpp"

namespace corvane::http {
namespace {

using testing::TestServer;

// Turns the loop's completion callback into a future that a test can block on. The callback
// captures this, so a Waiter must outlive its transfer. A second call to set_value on the same
// promise would throw.
struct Waiter {
    std::promise<Outcome> promise;
    std::future<Outcome> future = promise.get_future();
    CurlLoop::Done done() {
        return [this](Outcome o) { promise.set_value(std::move(o)); };
    }
};

// value() assumes the URL parses, which holds for the addresses the test server hands out.
Request get(const std::string& url) {
    return Request(Url::parse(url).value());
}

// One TestServer serves the whole suite. SetUp clears its routes and its request log, so the
// counts from asked() start at zero in each test, and each test also gets a fresh loop.
class CurlLoopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        ASSERT_TRUE(server_->ok()) << server_->error();
        server_->clear();
        // The quiet-limit test below expects exactly 2 bytes from this route before it goes
        // silent.
        server_->route("/stall", {{"body", "0123456789"}, {"stall_after", 2}});
        server_->route("/ok", {{"body", "whole"}});
        auto started = CurlLoop::start("test-http");
        ASSERT_TRUE(started) << started.error();
        loop = std::move(started).value();
    }
    // Counts the logged requests for one exact path. For example, two transfers of /stall give 2
    // once both have reached the server.
    size_t asked(const std::string& path) {
        size_t n = 0;
        for (const auto& r : server_->log())
            n += r["path"] == path;
        return n;
    }
    static inline TestServer* server_ = nullptr;
    std::unique_ptr<CurlLoop> loop;
};

TEST_F(CurlLoopTest, ACancelEndsOneTransferAndAStopEndsTheRest) {
    Waiter first, second, ok;
    std::string body;
    // Only the first handle is kept, because the cancel below is aimed at that transfer alone.
    auto a = loop->add(get(server_->http("/stall")), {}, first.done());
    loop->add(get(server_->http("/stall")), {}, second.done());
    Sink sink;
    sink.on_body = [&](std::string_view piece) {
        body.append(piece);
        return std::optional<std::string>();
    };
    loop->add(get(server_->http("/ok")), sink, ok.done());
    // /ok finishes while both /stall transfers still hang, so one transfer can end without waiting
    // for the others.
    EXPECT_EQ(ok.future.get().end, Outcome::End::Done);
    EXPECT_EQ(body, "whole");
    // The cancel waits until the server has seen both stalls, so it hits a transfer that is live
    // rather than one still connecting.
    ASSERT_TRUE(test::eventually([&] { return asked("/stall") >= 2; }));

    loop->cancel(a);
    auto cancelled = first.future.get();
    EXPECT_EQ(cancelled.end, Outcome::End::Stopped);
    // A zero wait that times out shows the second transfer is still pending, so the cancel reached
    // only a.
    EXPECT_EQ(second.future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    loop->stop();  // joins: every transfer has had its answer when it returns
    ASSERT_EQ(second.future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(second.future.get().end, Outcome::End::Stopped);
    // An add after stop is answered straight away: the future is ready at a zero wait and ends
    // with Stopped.
    Waiter late;
    loop->add(get(server_->http("/ok")), {}, late.done());
    ASSERT_EQ(late.future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(late.future.get().end, Outcome::End::Stopped);
}

TEST_F(CurlLoopTest, TheHopRuleSeesEveryRedirectAndTheQuietLimitEndsAStall) {
    std::vector<std::string> hops;
    // The target is percent-encoded so that the first redirect carries a second one. The path runs
    // /redirect, then /redirect?to=/ok, then /ok, so the hop rule sees two hops.
    auto r = get(server_->http("/redirect?to=/redirect%3Fto%3D/ok"));
    r.allow_hop = [&](const Url& next) -> Result<void> {
        hops.push_back(next.text());
        return ok();
    };
    auto done = perform(*loop, std::move(r), {});
    EXPECT_EQ(done.end, Outcome::End::Done);
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(hops,
              (std::vector<std::string>{server_->http("/redirect?to=/ok"), server_->http("/ok")}));

    r = get(server_->http("/redirect?to=/ok"));
    // Refusing the first hop ends the transfer as Refused, carrying the rule's text. /ok is never
    // fetched, so its count stays at the 1 request from the first part.
    r.allow_hop = [](const Url&) -> Result<void> { return fail("not there"); };
    auto refused = perform(*loop, std::move(r), {});
    EXPECT_EQ(refused.end, Outcome::End::Refused);
    EXPECT_EQ(refused.text, "not there");
    EXPECT_EQ(asked("/ok"), 1u);

    r = get(server_->http("/stall"));
    // After 300 ms with no bytes the stalled transfer ends as Quiet, having received the 2 bytes
    // sent before the stall.
    r.quiet = std::chrono::milliseconds(300);
    auto quiet = perform(*loop, std::move(r), {});
    EXPECT_EQ(quiet.end, Outcome::End::Quiet);
    EXPECT_EQ(quiet.received, 2u);
}

}  // namespace
}  // namespace corvane::http
