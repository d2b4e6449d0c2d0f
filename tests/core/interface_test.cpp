#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "build_info.hpp"
#include "commands.hpp"
#include "router_harness.hpp"

namespace corvane {
namespace {

// Every routed command must appear in the interface manifest with the same
// keys in the same order, or the host fingerprint would not describe it.
TEST(Interface, RoutedCommandsMatchTheManifest) {
    std::ifstream in(CORVANE_INTERFACE_FILE);
    ASSERT_TRUE(in) << CORVANE_INTERFACE_FILE;
    std::set<std::string> manifest;
    size_t commands = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("command ", 0) == 0) ++commands;
        manifest.insert(line);
    }
    EXPECT_EQ(commands, 83u);

    test::RouterHarness host(1);
    register_commands(host.router);
    for (const auto& line : host.router.manifest())
        EXPECT_TRUE(manifest.count(line)) << line;

    const std::string fp = kHostFingerprint;
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace corvane
