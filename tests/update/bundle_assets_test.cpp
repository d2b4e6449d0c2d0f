/*
 * Tests how BundleAssets answers asset keys, either from the bundle that ServedBundle currently
 * serves or from a built-in AssetSource. It also tests inject_desktop_info, which adds a script
 * carrying desktop info after the first head tag of lower-case .html pages. MapAssets and
 * FakeBundle supply both sources from in-memory maps. ServedBundle also holds the desktop-info
 * provider and the built-in manifest info that setup records once.
 */
#include "update/bundle_assets.hpp"

#include <gtest/gtest.h>

#include <map>

namespace corvane {
namespace {

class MapAssets : public AssetSource {
  public:
    // std::less<> lets find take the string_view key directly, without building a std::string.
    std::map<std::string, std::string, std::less<>> files;
    std::optional<std::string> get(std::string_view key) const override {
        auto it = files.find(key);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
};

class FakeBundle : public LoadedBundle {
  public:
    std::map<std::string, std::string, std::less<>> entries;
    std::string id_ = "abc";
    const std::string& id() const override { return id_; }
    uint64_t built() const override { return 7; }
    Result<std::optional<std::string>> read(std::string_view name) const override {
        // damaged.js always fails, so a test can check that a read error passes through get
        // unchanged.
        if (name == "damaged.js") return fail("Invalid checksum");
        auto it = entries.find(name);
        // An absent name is an empty optional rather than an error, which matches the real
        // bundle's read for unknown names.
        if (it == entries.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
};

// The exact script that inject_desktop_info emits for the info {"a":1}. Expected pages are built
// by splicing it in after the head tag.
const std::string kScript = "<script>window.__CORVANE_DESKTOP__ = {\"a\":1};</script>";

TEST(InjectDesktopInfo, PlacesTheScriptAfterTheFirstHeadTag) {
    struct Case {
        std::string page, want;
    };
    // Tag matching ignores letter case and also accepts <header>. The script goes after the first
    // '>', even when that '>' sits inside a quoted attribute. With no head tag, no closing '>' or
    // an empty page, the text comes back unchanged.
    const Case cases[] = {
        {"<html><HEAD><title>t</title>", "<html><HEAD>" + kScript + "<title>t</title>"},
        {"<head lang=\"en\" x='>'><p>", "<head lang=\"en\" x='>" + kScript + "'><p>"},
        {"<header>x</header>", "<header>" + kScript + "x</header>"},
        {"<html><body>no head</body>", "<html><body>no head</body>"},
        {"<head no close", "<head no close"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inject_desktop_info(c.page, R"({"a":1})"), c.want) << c.page;
}

TEST(InjectDesktopInfo, EscapesEveryLessThanSign) {
    auto page = inject_desktop_info("<head>", R"({"s":"</script><b>"})");
    EXPECT_EQ(page,
              "<head><script>window.__CORVANE_DESKTOP__ = "
              "{\"s\":\"\\u003c/script>\\u003cb>\"};</script>");
}

class BundleAssetsTest : public ::testing::Test {
  protected:
    BundleAssetsTest() {
        builtin->files = {{"/index.html", "<head></head>"},
                          {"/INDEX.HTML", "<head></head>"},
                          {"/page.htm", "<head></head>"},
                          {"/favicon.ico", "icon"}};
        // This provider always yields {"a":1}, so html pages served in these tests carry kScript.
        auto provider = std::make_shared<const DesktopInfoProvider>(
            []() -> std::optional<std::string> { return R"({"a":1})"; });
        served->store_provider(provider);
    }
    std::shared_ptr<ServedBundle> served = std::make_shared<ServedBundle>();
    std::shared_ptr<MapAssets> builtin = std::make_shared<MapAssets>();
    BundleAssets assets{served, builtin};
};

// Only keys ending in lower-case .html are injected. .HTML and .htm pass through as they are, and
// a key missing from both sources gives an empty optional.
TEST_F(BundleAssetsTest, InjectsOnlyKeysEndingInLowerCaseHtml) {
    EXPECT_EQ(*assets.get("/index.html"), "<head>" + kScript + "</head>");
    EXPECT_EQ(*assets.get("/INDEX.HTML"), "<head></head>");
    EXPECT_EQ(*assets.get("/page.htm"), "<head></head>");
    EXPECT_EQ(*assets.get("/favicon.ico"), "icon");
    EXPECT_EQ(*assets.get("/missing.html"), std::nullopt);
}

TEST_F(BundleAssetsTest, NoProviderOrNoInfoServesThePageUnchanged) {
    // A provider that returns nullopt and a null provider both leave the page exactly as the
    // source gave it.
    served->store_provider(std::make_shared<const DesktopInfoProvider>(
        []() -> std::optional<std::string> { return std::nullopt; }));
    EXPECT_EQ(*assets.get("/index.html"), "<head></head>");
    served->store_provider(nullptr);
    EXPECT_EQ(*assets.get("/index.html"), "<head></head>");
}

TEST_F(BundleAssetsTest, AServedBundleNeverFallsBackToTheBuiltInAssets) {
    auto bundle = std::make_shared<FakeBundle>();
    bundle->entries = {{"index.html", "<head>bundle"}, {"dir/", "folder"}};
    served->set_served_bundle(bundle);
    EXPECT_EQ(*assets.get("//index.html"), "<head>" + kScript + "bundle");
    EXPECT_EQ(*assets.get("/favicon.ico"), std::nullopt);
    // The bundle does hold a dir/ entry with content, yet get answers empty, so a key ending in a
    // slash is never served from the bundle.
    EXPECT_EQ(*assets.get("/dir/"), std::nullopt);
    // A file that cannot be read is a failure, not a missing or an empty file.
    EXPECT_EQ(assets.get("/damaged.js").error(), "Invalid checksum");
}

TEST_F(BundleAssetsTest, SetupRecordsTheBuiltInManifestOnce) {
    struct Case {
        std::optional<std::string> manifest;
        std::string id;
        uint64_t built;
    };
    // setup reads /bundle.json from the built-in source and accepts either an object or an array
    // in field order. A missing built, a duplicated key, trailing text or no file at all record an
    // empty id and built 0.
    const Case cases[] = {
        {R"({"id":"web-1","fingerprint":"f","built":42,"extra":true})", "web-1", 42},
        {R"(["web-2","f",43,null,"1.0"])", "web-2", 43},
        {R"({"id":"web-3","fingerprint":"f"})", "", 0},
        {R"({"id":"x","fingerprint":"f","built":1,"id":"y"})", "", 0},
        {R"({"id":"x","fingerprint":"f","built":1} trailing)", "", 0},
        {std::nullopt, "", 0},
    };
    for (const auto& c : cases) {
        auto fresh = std::make_shared<ServedBundle>();
        auto files = std::make_shared<MapAssets>();
        if (c.manifest) files->files["/bundle.json"] = *c.manifest;
        BundleAssets a(fresh, files);
        a.setup();
        EXPECT_EQ(fresh->builtin_info().id, c.id) << c.manifest.value_or("none");
        EXPECT_EQ(fresh->builtin_info().built, c.built) << c.manifest.value_or("none");
        // A later set_builtin_info is ignored, so the first recorded value stays, even when that
        // value is the empty one.
        fresh->set_builtin_info({"later", 99});
        EXPECT_EQ(fresh->builtin_info().id, c.id);
    }
}

}  // namespace
}  // namespace corvane
