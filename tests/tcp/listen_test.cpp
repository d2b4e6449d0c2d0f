/*
 * Exercises the tcp_listen and tcp_unlisten commands through TcpFixture. Real loopback clients
 * connect to listeners the commands open, and the tests check the answered ports and addresses,
 * the "tcp-accepted" and "tcp-closed" events and the error texts. Bind failures are injected
 * through set_bind. Further tests cover the cap on accepted clients, which connections an unlisten
 * closes, cleanup when a page loads mid-bind, and the id counter that listeners and connections
 * share.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support.hpp"
#include "tcp/listen.hpp"
#include "tcp/sockets.hpp"

namespace corvane::test {
namespace {

using asio::ip::tcp;

class ListenTest : public ::testing::Test, public TcpFixture {
  protected:
    json listen(uint16_t port = 0, bool network = false) {
        auto a = call("tcp_listen", {{"port", port}, {"network", network}});
        EXPECT_TRUE(a.ok) << a.text;
        return a.value;
    }

    // Waits for the next "tcp-accepted" after `before` of them.
    json next_accepted(size_t before) {
        // Yields null when the (before+1)th accept does not arrive within 30 s; callers check
        // is_object.
        if (!events.wait_for("tcp-accepted", before + 1, 30s)) return nullptr;
        return accepted_events()[before];
    }

    bool port_is_free(uint16_t port) {
        uint16_t p = port;
        return static_cast<bool>(listen_on("127.0.0.1", &p));
    }
};

TEST_F(ListenTest, PortZeroGivesOneRealPortForBothFamilies) {
    const bool v6 = have_ipv6_loopback();
    struct Case {
        bool network;
        const char* v4;
        const char* v6;
    };
    for (const Case c : {Case{false, "127.0.0.1", "[::1]"}, Case{true, "0.0.0.0", "[::]"}}) {
        const auto l = listen(0, c.network);
        const uint16_t port = l["port"];
        ASSERT_NE(port, 0);
        std::vector<std::string> want{fmt::format("{}:{}", c.v4, port)};
        if (v6) want.push_back(fmt::format("{}:{}", c.v6, port));
        EXPECT_EQ(l["addresses"].get<std::vector<std::string>>(), want) << c.network;

        // Clients of both families reach the listener; the peer text shows their family.
        size_t before = accepted_events().size();
        auto c4 = connect_to("127.0.0.1", port);
        auto a4 = next_accepted(before);
        ASSERT_TRUE(a4.is_object());
        EXPECT_EQ(a4["listener"], l["id"]);
        // rfind at position 0 is a prefix test: the peer text must begin with the IPv4 loopback
        // address.
        EXPECT_EQ(a4["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << a4["peer"];
        if (v6) {
            before = accepted_events().size();
            auto c6 = connect_to("::1", port);
            auto a6 = next_accepted(before);
            ASSERT_TRUE(a6.is_object());
            EXPECT_EQ(a6["peer"].get<std::string>().rfind("[::1]:", 0), 0u) << a6["peer"];
        }
        EXPECT_TRUE(call("tcp_unlisten", {{"id", l["id"]}}).ok);
    }
}

TEST_F(ListenTest, BindFailuresGiveTheirTexts) {
    uint16_t taken = 0;
    auto other = listen_on("127.0.0.1", &taken);
    using Hook = std::function<std::error_code(tcp::acceptor&, const tcp::endpoint&)>;
    auto failing = [](std::errc e) -> Hook {
        return [e](tcp::acceptor&, const tcp::endpoint&) { return std::make_error_code(e); };
    };
    struct Case {
        uint16_t port;
        Hook bind;
        std::string want;
    };
    // The first case needs no hook: the real bind fails because listen_on already holds that port.
    // The other two inject an error code, and the expected texts are those the manager gives for
    // each.
    const Case cases[] = {
        {taken, nullptr, fmt::format("port {} is in use by another program", taken)},
        {80, failing(std::errc::permission_denied),
         "this system does not let the app listen on port 80"},
        {7, failing(std::errc::address_not_available),
         "could not listen on port 7: Cannot assign requested address (os error 99)"},
    };
    for (const auto& c : cases) {
        set_bind(c.bind);
        EXPECT_EQ(call("tcp_listen", {{"port", c.port}, {"network", false}}).text, c.want);
    }
    // None of the three failed listens may leave a listener registered.
    EXPECT_EQ(close_tcp_for_page_load(*manager).listeners, 0u);
}

TEST_F(ListenTest, AnIPv6PortInUseLeavesTheIPv4Socket) {
    // IPv6 binds fail as if taken while IPv4 binds for real. Listen must still succeed, answering
    // only the IPv4 address.
    set_bind([](tcp::acceptor& a, const tcp::endpoint& at) {
        if (at.address().is_v6()) return std::make_error_code(std::errc::address_in_use);
        return bind_listener(a, at);
    });
    const auto l = listen();
    EXPECT_EQ(l["addresses"], json::array({fmt::format("127.0.0.1:{}", l["port"].get<int>())}));
}

TEST_F(ListenTest, TheSeventeenthClientIsDroppedUntilOneEnds) {
    const auto l = listen();
    const uint16_t port = l["port"];
    std::vector<Fd> clients;
    // Each accept is awaited before the next connect, so the count of accepted events is exact at
    // 16.
    for (int i = 0; i < 16; ++i) {
        clients.push_back(connect_to("127.0.0.1", port));
        ASSERT_TRUE(events.wait_for("tcp-accepted", i + 1, 30s)) << i;
    }

    // The kernel completes the handshake from its backlog, but the listener closes the 17th socket
    // at once and raises no tcp-accepted for it.
    auto extra = connect_to("127.0.0.1", port);
    ASSERT_TRUE(extra) << "the kernel completes the handshake";
    EXPECT_TRUE(sees_end(extra, 30s)) << "closed at once";
    EXPECT_EQ(accepted_events().size(), 16u);

    const uint32_t first = accepted_events()[0]["id"];
    clients[0].reset();
    // Once the first client's tcp-closed arrives its slot is free, so the next client must be
    // accepted as the 17th event.
    ASSERT_TRUE(wait_closed(first, 30s));
    auto again = connect_to("127.0.0.1", port);
    ASSERT_TRUE(events.wait_for("tcp-accepted", 17, 30s));
    // The new one is a working connection.
    const uint32_t id = accepted_events()[16]["id"];
    // A write through the command on the accepted id must reach the client socket.
    ASSERT_TRUE(call("tcp_write", {{"id", id}, {"data", "aGk="}}).ok);
    EXPECT_EQ(read_up_to(again, 2, 30s), (Bytes{'h', 'i'}));
}

TEST_F(ListenTest, UnlistenClosesOnlyItsOwnConnections) {
    const auto a = listen();
    const auto b = listen();
    auto a1 = connect_to("127.0.0.1", a["port"]);
    auto a2 = connect_to("127.0.0.1", a["port"]);
    auto b1 = connect_to("127.0.0.1", b["port"]);
    ASSERT_TRUE(events.wait_for("tcp-accepted", 3, 30s));
    // This connect reaches listener b, so it also raises an accepted event, making four in all.
    // Its own id joins b's accepted ids in the set that must stay open.
    auto out =
        call("tcp_connect", {{"host", "127.0.0.1"}, {"port", b["port"]}, {"timeoutMs", 2000}});
    ASSERT_TRUE(out.ok);
    ASSERT_TRUE(events.wait_for("tcp-accepted", 4, 30s));

    std::vector<uint32_t> of_a, others{out.value.get<uint32_t>()};
    for (const auto& e : accepted_events())
        (e["listener"] == a["id"] ? of_a : others).push_back(e["id"]);
    ASSERT_EQ(of_a.size(), 2u);

    // A second unlisten of the same id still answers ok with null.
    for (int i = 0; i < 2; ++i) {
        auto u = call("tcp_unlisten", {{"id", a["id"]}});
        EXPECT_TRUE(u.ok);
        EXPECT_TRUE(u.value.is_null());
    }
    // Probed right after the answer, so the port must already be released by then.
    EXPECT_TRUE(port_is_free(a["port"])) << "closed when the answer arrives";
    for (uint32_t id : of_a) {
        ASSERT_TRUE(wait_closed(id, 30s));
        // Connections of a end with a tcp-closed whose error is null.
        EXPECT_TRUE(closed_events(id)[0]["error"].is_null());
    }
    EXPECT_TRUE(sees_end(a1, 30s));
    EXPECT_TRUE(sees_end(a2, 30s));
    for (uint32_t id : others) {
        EXPECT_TRUE(closed_events(id).empty());
        EXPECT_TRUE(call("tcp_write", {{"id", id}, {"data", "AA=="}}).ok);
    }
    // The byte written to each surviving id includes b1's accepted side, so b1 reads exactly one
    // byte.
    EXPECT_EQ(read_up_to(b1, 1, 30s), Bytes{0});
}

TEST_F(ListenTest, APageLoadWhileBindingLeavesNothingOpen) {
    uint16_t bound = 0;
    // Binds normally, records the IPv4 port, then runs a page-load close in the middle of the
    // listen call. The listen must fail with the page-load text and must not keep the port bound.
    set_bind([&](tcp::acceptor& a, const tcp::endpoint& at) {
        auto ec = bind_listener(a, at);
        if (at.address().is_v4()) {
            bound = a.local_endpoint().port();
            close_tcp_for_page_load(*manager);
        }
        return ec;
    });
    auto a = call("tcp_listen", {{"port", 0}, {"network", false}});
    EXPECT_EQ(a.text, "the window loaded another page while the port was being opened");
    ASSERT_NE(bound, 0);
    EXPECT_TRUE(port_is_free(bound));
    EXPECT_EQ(close_tcp_for_page_load(*manager).listeners, 0u);
}

// The listener takes 1; the connect and the accepted side it produces take 2 and 3, in either
// order.
TEST_F(ListenTest, ListenersAndConnectionsShareOneIdCounter) {
    const auto l = listen();
    EXPECT_EQ(l["id"], 1);
    auto c = call("tcp_connect", {{"host", "127.0.0.1"}, {"port", l["port"]}, {"timeoutMs", 2000}});
    ASSERT_TRUE(c.ok);
    const auto accepted = next_accepted(0);
    ASSERT_TRUE(accepted.is_object());
    std::set<uint32_t> ids{c.value.get<uint32_t>(), accepted["id"].get<uint32_t>()};
    EXPECT_EQ(ids, (std::set<uint32_t>{2, 3}));
}

TEST_F(ListenTest, AfterTheCounterWrapsZeroAndLiveIdsAreSkipped) {
    const auto l = listen();
    ASSERT_EQ(l["id"], 1);
    // With the counter forced to its top, the next draw returns UINT32_MAX. Wrapping then skips 0
    // and the live listener id 1, giving 2.
    manager->links.set_next_id(UINT32_MAX);
    EXPECT_EQ(manager->links.draw_id(), UINT32_MAX);
    EXPECT_EQ(manager->links.draw_id(), 2u) << "0 is no id and 1 is still a listener";
}

}  // namespace
}  // namespace corvane::test
