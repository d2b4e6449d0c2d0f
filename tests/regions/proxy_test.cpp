// Region downloads behind an HTTPS proxy: the tunnel's own answer is not the
// server's, so the server's status and body are what count.

#include "connect_proxy.hpp"
#include "support.hpp"
#include "test_server.hpp"

namespace corvane::regions::testing {
namespace {

using corvane::testing::ConnectProxy;
using corvane::testing::ProxyEnvironment;
using corvane::testing::TestServer;

TEST(RegionProxy, DownloadsThroughAConnectProxy) {
    ConnectProxy proxy;
    ASSERT_TRUE(proxy.ok()) << "the proxy did not start";
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir dir;
    const auto bytes = region_bytes(200000);
    write_file(dir.path() / "served.pmtiles", bytes);
    server.route("/Alps.pmtiles", {{"body_file", (dir.path() / "served.pmtiles").string()}});
    server.route("/gone.pmtiles", {{"status", 404}, {"body", "no such region"}});

    // Before the host's threads: they read the variables.
    ProxyEnvironment env(proxy.url());
    RegionHost host(dir.path() / "basemaps", {}, server.ca_file());

    struct Case {
        std::string path, file;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"/Alps.pmtiles", "Alps", true, ""},
        {"/gone.pmtiles", "Gone", false, "HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = host.call("region_download", {{"id", c.file},
                                                    {"url", server.https(c.path)},
                                                    {"fileName", c.file},
                                                    {"expectedBytes", 0}});
        ASSERT_EQ(answer.ok, c.ok) << answer.value;
        if (c.ok) {
            EXPECT_EQ(answer.value["bytes"], bytes.size());
            EXPECT_EQ(read_file(dir.path() / "basemaps" / (c.file + ".pmtiles")), bytes);
        } else {
            EXPECT_EQ(answer.value, c.error);
        }
    }
    // Both went through the tunnel, not around it; the second may reuse the
    // first one's, as downloads share one connection pool.
    const auto target = "127.0.0.1:" + std::to_string(server.https_port());
    const auto targets = proxy.targets();
    ASSERT_FALSE(targets.empty());
    for (const auto& t : targets)
        EXPECT_EQ(t, target);
}

}  // namespace
}  // namespace corvane::regions::testing
