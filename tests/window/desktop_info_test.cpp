/*
 * Tests the desktop-info JSON text handed to pages. The stored key/value pairs become the "state"
 * object, the bundle object comes from whatever ServedBundle currently serves, and the other keys
 * are fixed host values. Keys come out sorted, and the text is inserted as it is into the init
 * script. The provider builds a fresh text on every call, reading the pairs each time.
 */
#include "window/desktop_info.hpp"

#include <gtest/gtest.h>

#include "build_info.hpp"
#include "update/bundle_start.hpp"

namespace corvane {
namespace {

// A served bundle with a fixed id and build time whose reads find nothing.
class FakeBundle : public LoadedBundle {
  public:
    std::string id_ = "b1";
    const std::string& id() const override { return id_; }
    uint64_t built() const override { return 1700000000000; }
    Result<std::optional<std::string>> read(std::string_view) const override {
        return std::optional<std::string>{};
    }
};

// The whole text in sorted key order; only state, bundle and launchedAtLogin vary.
std::string expected(const std::string& state, const std::string& bundle, bool at_login = false) {
    return R"({"bundle":)" + bundle + R"(,"cw":true,"fingerprint":")" + kHostFingerprint +
           R"(","keyStore":"secret-service","launchedAtLogin":)" + (at_login ? "true" : "false") +
           R"(,"os":"linux","sstv":true,"sstvSpeaker":true,"state":)" + state +
           R"(,"version":"1.16.1"})";
}

const std::string kBuiltinNoManifest = R"({"built":0,"builtIn":true,"id":null})";

TEST(DesktopInfo, GoldenTexts) {
    ServedBundle served;
    DesktopInfoInputs inputs;
    struct Case {
        KvPairs pairs;
        std::string state;
    };
    // Keys sort by byte value ("Z" before "a"); quotes, backslashes and newlines are escaped, but
    // "</script>" stays as it is.
    const Case cases[] = {
        {{}, "{}"},
        {{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
        {{{"a", "x"}, {"Z", "y"}, {"ab", "z"}}, R"({"Z":"y","a":"x","ab":"z"})"},
        {{{"k", "q\"b\\n\nl</script>"}}, R"({"k":"q\"b\\n\nl</script>"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_desktop_info(inputs, c.pairs, served),
                  expected(c.state, kBuiltinNoManifest));
}

TEST(DesktopInfo, BundleFollowsWhatIsServed) {
    ServedBundle served;
    DesktopInfoInputs inputs;
    inputs.launched_at_login = true;
    served.set_builtin_info({"web-9", 12});
    EXPECT_EQ(build_desktop_info(inputs, {}, served),
              expected("{}", R"({"built":12,"builtIn":true,"id":"web-9"})", true));
    // A served bundle replaces the built-in info, and builtIn turns false.
    served.set_served_bundle(std::make_shared<FakeBundle>());
    EXPECT_EQ(build_desktop_info(inputs, {}, served),
              expected("{}", R"({"built":1700000000000,"builtIn":false,"id":"b1"})", true));
}

TEST(DesktopInfo, InitScriptKeepsTheTextAsItIs) {
    EXPECT_EQ(desktop_info_init_script(R"({"s":"</script>"})"),
              R"(window.__CORVANE_DESKTOP__ = {"s":"</script>"};)");
}

TEST(DesktopInfo, ProviderReadsThePairsAtEachCall) {
    ManagedState state;
    auto manager = std::make_shared<BundleManager>();
    manager->served = std::make_shared<ServedBundle>();
    state.manage(manager);
    KvPairs pairs = {{"k", "1"}};
    bool fail_load = false;
    auto provider = desktop_info_provider(state, {}, [&]() -> Result<KvPairs> {
        if (fail_load) return fail("no");
        return pairs;
    });
    EXPECT_EQ(provider(), expected(R"({"k":"1"})", kBuiltinNoManifest));
    pairs = {{"k", "2"}};
    EXPECT_EQ(provider(), expected(R"({"k":"2"})", kBuiltinNoManifest));
    fail_load = true;
    // A failed pair load yields no text at all, not a text with empty state.
    EXPECT_EQ(provider(), std::nullopt);
}

}  // namespace
}  // namespace corvane
