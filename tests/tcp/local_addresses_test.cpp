#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "support.hpp"
#include "tcp/local_addresses.hpp"
#include "under_ci.hpp"

namespace corvane::test {
namespace {

// One IPv4 address of this machine that is not loopback, if it has one.
std::optional<std::string> own_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    // Stops at the first match; entries without an address or not IPv4 are skipped.
    for (auto* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // ntohl puts the address in host order, so the top octet is the first one; 127 marks
        // loopback.
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(LocalAddresses, LoopbackUnspecifiedAndBadTargetsGiveNothing) {
    EXPECT_TRUE(
        local_addresses_towards({"127.0.0.1:9", "0.0.0.0:9", "bogus", "1.2.3.4", "1.2.3.4:x"})
            .empty());
}

TEST(LocalAddresses, OneAddressPerRouteOnceInTargetOrder) {
    const auto own = own_address();
    // With no such address the test is skipped locally but fails under CI.
    if (!own) CORVANE_SKIP_OR_FAIL_UNDER_CI("this machine has no IPv4 address besides loopback");
    // Towards one of its own addresses the system picks that address (nothing is sent).
    const std::string to = *own + ":9";
    // The repeated target is reported once and the loopback target adds nothing.
    EXPECT_EQ(local_addresses_towards({to, "127.0.0.1:9", to}), std::vector<std::string>{*own});
}

TEST(LocalAddresses, TheCommandAnswersAListOfReachableAddresses) {
    TcpFixture f;
    auto a = f.call("tcp_local_addresses", json::object());
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(a.value.is_array());
    for (const auto& v : a.value) {
        const auto text = v.get<std::string>();
        in_addr parsed{};
        EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &parsed), 1) << text;
        EXPECT_NE(text, "0.0.0.0");
        EXPECT_NE(text.rfind("127.", 0), 0u) << text;
    }
}

}  // namespace
}  // namespace corvane::test
