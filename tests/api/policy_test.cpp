/*
 * Tests check_reach, the rule that decides which URLs the desktop app may fetch: https to the
 * maker's domain and its subdomains, and http or https to loopback and private addresses. URLs are
 * parsed by Url::parse first, which rewrites numeric hosts, so the policy judges the host as
 * rewritten and names it that way in refusals. parse_ipv4's strict dotted-decimal reading is
 * tested separately. The final test sends refusals and unparsable URLs through the api_fetch
 * command with an unpinned client, since none of them reaches the network.
 */
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/reach_policy.hpp"
#include "harness.hpp"
#include "http/url.hpp"

namespace corvane::api {
namespace {

using http::ascii_lower;
using http::ascii_upper;

// The build's maker domain, read once for every test. The table cases build their URLs from it.
const std::string D(api_maker_domain());

// The exact refusal text, naming the host as the parser rendered it.
std::string refused(const std::string& host) {
    return "the desktop app only reaches its own server, not " + host;
}

TEST(ReachPolicy, Table) {
    struct Case {
        std::string url;
        std::string want;  // "" = allowed, else the refusal text
    };
    const Case cases[] = {
        // The maker's server: https only, the domain and any subdomain, whole labels.
        {"https://" + D + "/api", ""},
        {"https://a.b." + D + ":8443/x", ""},
        {"https://WWW." + ascii_upper(D) + "/", ""},
        {"http://" + D + "/", refused(D)},
        {"http://a.b." + D + "/", refused("a.b." + D)},
        {"https://x" + D + "/", refused("x" + D)},
        {"https://" + D + "x/", refused(D + "x")},
        {"https://" + D + ".evil.example/", refused(D + ".evil.example")},
        {"https://" + D + "./", refused(D + ".")},
        {"ftp://" + D + "/", refused(D)},
        // Local and private addresses: http or https.
        {"http://LOCALHOST:8080/", ""},
        {"https://localhost/", ""},
        {"http://localhost./", refused("localhost.")},
        {"http://a.localhost/", refused("a.localhost")},
        {"http://127.0.0.2/", ""},
        {"http://10.1.2.3/", ""},
        {"http://172.16.0.1/", ""},
        {"http://172.31.255.255/", ""},
        {"https://192.168.0.1/", ""},
        {"http://172.15.0.1/", refused("172.15.0.1")},
        {"http://172.32.0.1/", refused("172.32.0.1")},
        {"http://192.169.0.1/", refused("192.169.0.1")},
        {"http://169.254.1.1/", refused("169.254.1.1")},
        {"http://100.64.0.1/", refused("100.64.0.1")},
        {"http://0.0.0.0/", refused("0.0.0.0")},
        {"http://0/", refused("0.0.0.0")},
        {"http://8.8.8.8/", refused("8.8.8.8")},
        {"http://[::1]:3000/", ""},
        {"http://[0:0:0:0:0:0:0:1]/", ""},
        {"http://[fe80::1]/", refused("[fe80::1]")},
        {"http://[fc00::1]/", refused("[fc00::1]")},
        {"http://[::ffff:127.0.0.1]/", refused("[::ffff:127.0.0.1]")},
        {"ftp://localhost/", refused("localhost")},
        {"ws://127.0.0.1/", refused("127.0.0.1")},
        // Numeric forms the parser rewrites are checked as rewritten.
        {"http://0x7f.1/", ""},
        {"http://2130706433/", ""},
        {"http://0x100.1.1.1/", refused("0x100.1.1.1")},
        {"http://010.0.0.1/", refused("8.0.0.1")},
        // Userinfo: the host after '@' is the one checked.
        {"http://localhost@evil.example/", refused("evil.example")},
        {"https://" + D + "@evil.example/", refused("evil.example")},
        {"http://localhost:80@evil.example/", refused("evil.example")},
        {"http://evil.example#@127.0.0.1/", refused("evil.example")},
        {"http://evil.example@127.0.0.1/", ""},
        // A host that decodes to bytes that are not UTF-8 is named in a text the page can read.
        {"http://%ff/", refused("\xef\xbf\xbd")},
    };
    // Result converts to true on success, so an allowed URL compares as the empty string.
    for (const auto& c : cases) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << c.url << ": " << url.error();
        auto r = check_reach(*url, D);
        EXPECT_EQ(r ? "" : r.error(), c.want) << c.url;
    }
}

// The URL that curl is given names the host that was checked.
TEST(ReachPolicy, CheckedHostIsTheHostHandedOn) {
    for (const char* text :
         {"http://0x7f.1/a", "http://2130706433/a", "http://127.1/a", "http://%31%32%37.0.0.1/a"}) {
        auto url = Url::parse(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url->host(), "127.0.0.1") << text;
        EXPECT_EQ(url->text(), "http://127.0.0.1/a") << text;
    }
}

// Only four dotted decimal parts from 0 to 255 are accepted, with no leading zeros, signs, hex,
// spaces, empty parts or trailing dot.
TEST(ReachPolicy, Ipv4IsReadStrictly) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1", true},   {"0.0.0.0", true},     {"255.255.255.255", true},
        {"256.0.0.1", false},  {"01.0.0.1", false},   {"1.2.3", false},
        {"1.2.3.4.5", false},  {"0x7f.0.0.1", false}, {"2130706433", false},
        {"1.2.3.4 ", false},   {"", false},           {"1..2.3", false},
        {"1.2.3.1000", false}, {"+1.2.3.4", false},   {"1.2.3.4.", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ipv4(c.text).has_value(), c.ok) << c.text;
    // The parts come back as bytes in written order.
    EXPECT_EQ(*parse_ipv4("172.31.0.200"), (std::array<uint8_t, 4>{172, 31, 0, 200}));
}

// The table builds URLs directly from D and expects it back unchanged in refusals. That relies on
// D being non-empty, lowercase, free of a trailing dot and a bare host with no scheme.
TEST(ReachPolicy, ThisBuildHasAMakerDomain) {
    EXPECT_FALSE(D.empty());
    EXPECT_EQ(D, ascii_lower(D));
    EXPECT_NE(D.back(), '.');
    EXPECT_EQ(D.find("://"), std::string::npos);
}

// Addresses refused or unreadable never reach the network, so these need no peer.
TEST(ReachPolicy, RefusalsThroughTheCommand) {
    // Plain options with no test CA or pinning are enough here, because each case fails before any
    // connection.
    auto client = ApiClient::create(api_client_options());
    ASSERT_TRUE(client) << client.error();
    testing::Harness h(*client);
    struct Case {
        std::string url;
        std::string want;
    };
    const Case cases[] = {
        {"http://169.254.169.254/latest", refused("169.254.169.254")},
        {"http://" + D + "/", refused(D)},
        {"http:///", "not a valid address: http:///: No host part in the URL"},
        {"localhost:8080/x",
         "not a valid address: localhost:8080/x: Unsupported number of slashes following scheme"},
        {std::string("http://localhost\0.evil.example/", 31),
         std::string("not a valid address: http://localhost\0.evil.example/: ", 54) +
             "Malformed input to a URL function"},
    };
    for (const auto& c : cases) {
        // Parse failures come back as "not a valid address: URL: " followed by the parser's own
        // text.
        auto a = h.fetch(testing::request("GET", c.url));
        EXPECT_FALSE(a.ok) << c.url;
        EXPECT_EQ(a.text, c.want) << c.url;
    }
}

}  // namespace
}  // namespace corvane::api
