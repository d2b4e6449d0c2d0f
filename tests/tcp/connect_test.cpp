/*
 * Drives the TCP commands (tcp_connect, tcp_write, tcp_close, tcp_listen) through the fixture's
 * router against loopback peers, checking what the page would see in answers and events. Most
 * tests open a connection, act on the peer's socket, then wait for the close event and for the
 * tasks to end. Some tests replace name lookup through set_resolve to choose which addresses are
 * tried, and set_resolve(nullptr) restores the system lookup. The page-load tests call
 * close_tcp_for_page_load directly on the fixture's manager.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support.hpp"
#include "under_ci.hpp"

namespace corvane::test {
namespace {

using asio::ip::tcp;

class ConnectTest : public ::testing::Test, public TcpFixture {
  protected:
    // A connection through tcp_connect to a loopback peer: its id and the peer's socket.
    std::pair<uint32_t, Fd> open_connection(uint64_t timeout_ms = 2000) {
        // Uses EXPECT rather than ASSERT because this helper returns a value; on failure the id is
        // 0, and callers check that.
        uint16_t port = 0;
        auto listener = listen_on("127.0.0.1", &port);
        auto a =
            call("tcp_connect", {{"host", "127.0.0.1"}, {"port", port}, {"timeoutMs", timeout_ms}});
        EXPECT_TRUE(a.ok) << a.text;
        auto peer = accept_one(listener, 30s);
        EXPECT_TRUE(peer);
        return {a.ok ? a.value.get<uint32_t>() : 0, std::move(peer)};
    }

    std::string b64(const Bytes& b) { return encode_base64(b); }
};

TEST_F(ConnectTest, ReadsComeInOrderInPiecesAndTheEndIsReportedOnce) {
    // The largest timeoutMs is accepted and means no practical deadline.
    auto [id, peer] = open_connection(UINT64_MAX);
    ASSERT_NE(id, 0u);

    // This is 58193 bytes, more than seven pieces of 8192 can hold, so the data has to arrive
    // split.
    const Bytes sent = pattern(8193 + 50000);
    ASSERT_TRUE(write_all(peer, sent));
    ASSERT_TRUE(wait_data(id, sent.size(), 30s));
    size_t count = 0;
    EXPECT_EQ(data_of(id, &count), sent);
    EXPECT_GE(count, 7u);
    // Each tcp-data event carries its bytes as base64, and no single piece may exceed 8192 bytes.
    for (const auto& e : events.named("tcp-data"))
        EXPECT_LE(decode_payload(e.payload["data"].get<std::string>())->size(), 8192u);

    // Writes reach the peer; an empty one sends nothing.
    EXPECT_TRUE(call("tcp_write", {{"id", id}, {"data", ""}}).ok);
    EXPECT_TRUE(call("tcp_write", {{"id", id}, {"data", b64({1, 2, 3})}}).ok);
    EXPECT_EQ(read_up_to(peer, 3, 30s), (Bytes{1, 2, 3}));

    // Closing the peer's socket makes the connection see an orderly end.
    peer.reset();
    ASSERT_TRUE(wait_closed(id, 30s));
    // A write after the close is rejected, and the text names the id.
    auto w = call("tcp_write", {{"id", id}, {"data", b64({1})}});
    EXPECT_EQ(w.text, fmt::format("socket {} is not open", id));
    // Closing an id that has already closed still succeeds.
    EXPECT_TRUE(call("tcp_close", {{"id", id}}).ok);
    ASSERT_TRUE(tasks_ended(30s));
    // Exactly one close event is sent, and its null error marks a clean end.
    ASSERT_EQ(closed_events(id).size(), 1u);
    EXPECT_TRUE(closed_events(id)[0]["error"].is_null());
}

TEST_F(ConnectTest, CloseTwiceAnswersNullTwiceAndReportsOnce) {
    auto [id, peer] = open_connection();
    for (int i = 0; i < 2; ++i) {
        auto a = call("tcp_close", {{"id", id}});
        EXPECT_TRUE(a.ok);
        EXPECT_TRUE(a.value.is_null());
    }
    EXPECT_TRUE(sees_end(peer, 30s));
    ASSERT_TRUE(wait_closed(id, 30s));
    ASSERT_TRUE(tasks_ended(30s));
    ASSERT_EQ(closed_events(id).size(), 1u);
    EXPECT_TRUE(closed_events(id)[0]["error"].is_null());
}

TEST_F(ConnectTest, PeerResetIsReportedWithTheSystemText) {
    auto [id, peer] = open_connection();
    // Unread data at close makes the kernel answer with a reset.
    ASSERT_TRUE(call("tcp_write", {{"id", id}, {"data", b64({9, 9})}}).ok);
    // The data must sit unread at the peer first; SO_LINGER with a zero timeout then makes close
    // send a reset instead of a normal end.
    ASSERT_TRUE(unread_at_least(peer, 2, 30s));
    linger hard{1, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    peer.reset();
    ASSERT_TRUE(wait_closed(id, 30s));
    // The expected text includes the errno, and 104 is ECONNRESET on Linux.
    EXPECT_EQ(closed_events(id)[0]["error"], "Connection reset by peer (os error 104)");
}

TEST_F(ConnectTest, WritesOfOneConnectionNeverInterleave) {
    auto [id, peer] = open_connection();
    // 24 writes of 48 KiB each, every one filled with its own byte value, are all started before
    // any answer is awaited, so they can run at the same time.
    constexpr size_t kWrites = 24, kSize = 48 * 1024;
    std::vector<test::PendingAnswer> pending;
    for (size_t i = 0; i < kWrites; ++i)
        pending.push_back(
            start("tcp_write", {{"id", id}, {"data", b64(Bytes(kSize, static_cast<uint8_t>(i)))}}));
    // Reading everything before waiting on the answers lets writes that fill the socket buffers
    // finish.
    const Bytes got = read_up_to(peer, kWrites * kSize, 30s);
    for (auto& p : pending)
        EXPECT_TRUE(p.get().ok);
    ASSERT_EQ(got.size(), kWrites * kSize);
    std::set<uint8_t> seen;
    // Every 48 KiB run must hold a single value that no earlier run used, so no write was split up
    // or mixed with another.
    for (size_t run = 0; run < kWrites; ++run) {
        const uint8_t v = got[run * kSize];
        EXPECT_TRUE(seen.insert(v).second) << "run " << run;
        for (size_t i = 1; i < kSize; ++i)
            ASSERT_EQ(got[run * kSize + i], v) << "run " << run << " byte " << i;
    }
}

TEST_F(ConnectTest, WriteFailuresGiveTheirTexts) {
    // "!!" is not base64, and its decode error is returned even though id 42 is not open either.
    EXPECT_EQ(call("tcp_write", {{"id", 42}, {"data", "!!"}}).text, decode_payload("!!").error());
    EXPECT_EQ(call("tcp_write", {{"id", 42}, {"data", "AQ=="}}).text, "socket 42 is not open");
    EXPECT_TRUE(call("tcp_close", {{"id", 42}}).ok);
}

TEST_F(ConnectTest, FailuresGiveTheirTexts) {
    using Resolved = Result<std::vector<tcp::endpoint>>;
    struct Case {
        std::string host;
        uint16_t port;
        uint64_t timeout_ms;
        std::function<Resolved(const std::string&, uint16_t)> resolve;
        std::string want;
    };
    // A port with no listener, so connecting to it is refused.
    const uint16_t closed = free_port("127.0.0.1");
    // The length is given explicitly so the string keeps the NUL byte and the text after it.
    const std::string nul_host("local\0host", 10);
    const Case cases[] = {
        {"127.0.0.1", closed, 2000, nullptr, "connection refused"},
        {"nowhere.test", 1, 2000, [](auto&, auto) -> Resolved { return fail("no such name"); },
         "could not resolve nowhere.test: no such name"},
        {"nowhere.test", 1, 2000,
         [](auto&, auto) -> Resolved { return std::vector<tcp::endpoint>{}; },
         "could not resolve nowhere.test"},
        {"slow.test", 1, 0,
         [](auto&, auto) -> Resolved {
             // With a budget of 0 ms, the resolver's delay alone is enough to exceed the timeout,
             // which shows that the budget includes name lookup.
             std::this_thread::sleep_for(200ms);
             return fail("too late");
         },
         "timed out after 0 ms"},
        {nul_host, 1, 2000, nullptr,
         "could not resolve " + nul_host + ": the name holds a NUL character"},
    };
    for (const auto& c : cases) {
        // A null resolver selects the system lookup for that case.
        set_resolve(c.resolve);
        auto a =
            call("tcp_connect", {{"host", c.host}, {"port", c.port}, {"timeoutMs", c.timeout_ms}});
        EXPECT_FALSE(a.ok) << c.want;
        EXPECT_EQ(a.text, c.want);
    }
}

TEST_F(ConnectTest, AHangingAddressUsesTheWholeBudgetAndNoOtherIsTried) {
    // A listener with a full accept queue drops new handshakes, so connecting hangs.
    uint16_t hang_port = 0, good_port = 0;
    auto hanging = listen_on("127.0.0.1", &hang_port, 0);
    // This connection fills the hanging listener's queue, so the next handshake on that port gets
    // no reply.
    auto filler = connect_to("127.0.0.1", hang_port);
    ASSERT_TRUE(filler);
    auto good = listen_on("127.0.0.1", &good_port);
    set_resolve([&](const std::string&, uint16_t) -> Result<std::vector<tcp::endpoint>> {
        return std::vector<tcp::endpoint>{
            {asio::ip::make_address("127.0.0.1"), hang_port},
            {asio::ip::make_address("127.0.0.1"), good_port},
        };
    });
    const auto began = std::chrono::steady_clock::now();
    auto a = call("tcp_connect", {{"host", "hang.test"}, {"port", 1}, {"timeoutMs", 300}});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(a.text, "timed out after 300 ms");
    // The lower bound allows 10 ms of clock slack. The upper bound, together with the accept check
    // below, shows that the good address was never reached.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_FALSE(accept_one(good, 100ms)) << "the second address was tried";
}

TEST_F(ConnectTest, AddressesAreTriedIPv4FirstInTheResolversOrder) {
    if (!have_ipv6_loopback()) CORVANE_SKIP_OR_FAIL_UNDER_CI("this machine has no ::1");
    // Our own listeners tell through "tcp-accepted" which address was reached.
    auto listen = [&] {
        auto a = call("tcp_listen", {{"port", 0}, {"network", false}});
        EXPECT_TRUE(a.ok) << a.text;
        return std::pair{a.value["id"].get<uint32_t>(), a.value["port"].get<uint16_t>()};
    };
    const auto [l1, p1] = listen();
    const auto [l2, p2] = listen();
    const auto v4 = asio::ip::make_address("127.0.0.1"), v6 = asio::ip::make_address("::1");
    const uint16_t refused = free_port("127.0.0.1");
    struct Case {
        std::vector<tcp::endpoint> resolved;
        uint32_t want_listener;
        const char* want_peer_prefix;
    };
    // The expected outcomes are: an IPv4 address wins even when listed second; a refused address
    // falls through to the next one; and among addresses of the same family, the resolver's order
    // decides.
    const Case cases[] = {
        {{{v6, p1}, {v4, p2}}, l2, "127.0.0.1:"},
        {{{v4, refused}, {v6, p2}}, l2, "[::1]:"},
        {{{v6, p2}, {v6, p1}}, l2, "[::1]:"},
        {{{v6, p1}, {v6, p2}}, l1, "[::1]:"},
    };
    for (const auto& c : cases) {
        set_resolve([&](const std::string&, uint16_t) -> Result<std::vector<tcp::endpoint>> {
            return c.resolved;
        });
        // Counting the events beforehand lets the wait target exactly one new tcp-accepted event.
        const size_t before = accepted_events().size();
        auto a = call("tcp_connect", {{"host", "both.test"}, {"port", 1}, {"timeoutMs", 2000}});
        ASSERT_TRUE(a.ok) << a.text;
        ASSERT_TRUE(events.wait_for("tcp-accepted", before + 1, 30s));
        const auto accepted = accepted_events().back();
        EXPECT_EQ(accepted["listener"], c.want_listener);
        // rfind with a start position of 0 returning 0 means the peer text begins with the prefix.
        EXPECT_EQ(accepted["peer"].get<std::string>().rfind(c.want_peer_prefix, 0), 0u)
            << accepted["peer"];
    }

    // The system resolver: "localhost" reaches the IPv4 socket first.
    set_resolve(nullptr);
    const size_t before = accepted_events().size();
    auto a = call("tcp_connect", {{"host", "localhost"}, {"port", p1}, {"timeoutMs", 2000}});
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(events.wait_for("tcp-accepted", before + 1, 30s));
    EXPECT_EQ(accepted_events().back()["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
}

TEST_F(ConnectTest, APageLoadWhileConnectingRefusesTheConnection) {
    uint16_t port = 0;
    auto listener = listen_on("127.0.0.1", &port);
    set_resolve([&](const std::string&, uint16_t) -> Result<std::vector<tcp::endpoint>> {
        // The page load is simulated while the connection is still resolving, before any socket
        // exists.
        close_tcp_for_page_load(*manager);
        return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), port}};
    });
    auto a = call("tcp_connect", {{"host", "peer.test"}, {"port", port}, {"timeoutMs", 2000}});
    EXPECT_EQ(a.text, "the window loaded another page while the connection was being made");
    // The socket still connects, but it is closed again right away, so the peer sees it end.
    auto peer = accept_one(listener, 30s);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(sees_end(peer, 30s));
    // The refused connection was never registered, so a second page load finds nothing to close
    // and no event was sent.
    const auto closed = close_tcp_for_page_load(*manager);
    EXPECT_EQ(closed.connections, 0u);
    EXPECT_EQ(closed.listeners, 0u);
    EXPECT_TRUE(events.events().empty());

    // The id drawn for the refused connection is not given out again.
    set_resolve(nullptr);
    a = call("tcp_connect", {{"host", "127.0.0.1"}, {"port", port}, {"timeoutMs", 2000}});
    // Id 1 was used up by the refused connection, so the next connection gets 2.
    EXPECT_EQ(a.value, 2);
}

TEST_F(ConnectTest, APageLoadClosesEveryConnectionAndListener) {
    auto [c1, peer1] = open_connection();
    auto [c2, peer2] = open_connection();
    auto l = call("tcp_listen", {{"port", 0}, {"network", false}});
    ASSERT_TRUE(l.ok);
    const uint16_t port = l.value["port"];
    auto client = connect_to("127.0.0.1", port);
    ASSERT_TRUE(events.wait_for("tcp-accepted", 1, 30s));
    const uint32_t accepted = accepted_events()[0]["id"];

    const auto closed = close_tcp_for_page_load(*manager);
    // This counts c1, c2 and the connection accepted by the listener. The test's own client socket
    // is not part of it.
    EXPECT_EQ(closed.connections, 3u);
    EXPECT_EQ(closed.listeners, 1u);
    for (uint32_t id : {c1, c2, accepted}) {
        ASSERT_TRUE(wait_closed(id, 30s)) << id;
        EXPECT_TRUE(closed_events(id)[0]["error"].is_null());
    }
    EXPECT_TRUE(sees_end(peer1, 30s));
    EXPECT_TRUE(sees_end(client, 30s));
    // The listening port is given back once its accept tasks have ended.
    ASSERT_TRUE(tasks_ended(30s));
    // Binding the same port again only succeeds once the listener has released it.
    uint16_t p = port;
    EXPECT_TRUE(listen_on("127.0.0.1", &p));
}

}  // namespace
}  // namespace corvane::test
