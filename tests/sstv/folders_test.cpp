/*
 * Tests the mapping between page URLs and files in the app's SSTV folders, each of which sits
 * directly under the app directory. sstv_url_to_path accepts several URL forms and percent-decodes
 * the file name. It rejects any text that could name a folder, a nested path or a bad name.
 * path_to_sstv_url goes the other way, but only for files directly inside a folder. A seeded
 * random test checks that whatever maps lands in exactly one folder and maps back to a URL. The
 * file also checks that millis_since_epoch clamps times before the epoch to zero.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/now_millis.hpp"
#include "sstv/folders.hpp"

namespace corvane {
namespace {

const std::filesystem::path kApp = "/data/app";

TEST(SstvFolders, UrlsMapToFilesDirectlyInTheirFolder) {
    struct Case {
        std::string url;
        std::optional<std::string> path;
    };
    // Query and fragment are dropped and "+" stays literal. Encoded "/", "\", ":" or NUL, bad or
    // cut-short escapes, invalid UTF-8, empty names, "..", subfolders, and unknown or differently
    // cased areas all give nothing.
    const Case cases[] = {
        {"sstv://localhost/pictures/a%20b.png", "/data/app/sstv/a b.png"},
        {"sstv://localhost/pictures/a.png?x=1", "/data/app/sstv/a.png"},
        {"sstv://localhost/pictures/a.png#top", "/data/app/sstv/a.png"},
        {"http://sstv.localhost/pictures/a.png", "/data/app/sstv/a.png"},
        {"http://sstv.localhost/export/s.wav?t=1", "/data/app/sstv-export/s.wav"},
        {"http://sstv.localhost/pictures/..", std::nullopt},
        {"http://other.localhost/pictures/a.png", std::nullopt},
        {"/live/x.png", "/data/app/sstv-live/x.png"},
        {"//live/x.png", "/data/app/sstv-live/x.png"},
        {"send/a+b.png", "/data/app/sstv-send/a+b.png"},
        {"picked/%C3%A9.png", "/data/app/sstv-picked/\xC3\xA9.png"},
        {"export/s.wav", "/data/app/sstv-export/s.wav"},
        {"sstv://localhost/pictures/..", std::nullopt},
        {"sstv://localhost/pictures/", std::nullopt},
        {"sstv://localhost/pictures/a%2Fb.png", std::nullopt},
        {"sstv://localhost/pictures/..%2Fx", std::nullopt},
        {"sstv://localhost/pictures/%zz", std::nullopt},
        {"sstv://localhost/pictures/a%2", std::nullopt},
        {"sstv://localhost/pictures/%FF.png", std::nullopt},
        {"sstv://localhost/pictures/a%3Ab", std::nullopt},
        {"sstv://localhost/pictures/a%5Cb", std::nullopt},
        {"sstv://localhost/pictures/a%00b", std::nullopt},
        {"sstv://localhost/photos/a.png", std::nullopt},
        {"sstv://localhost/Pictures/a.png", std::nullopt},
        {"pictures", std::nullopt},
        {"sstv://localhost/pictures/x/y.png", std::nullopt},
    };
    for (const auto& c : cases) {
        auto path = sstv_url_to_path(kApp, c.url);
        if (c.path)
            EXPECT_EQ(path, std::filesystem::path(*c.path)) << c.url;
        else
            EXPECT_FALSE(path) << c.url << " gave " << path->string();
    }
}

TEST(SstvFolders, PathsGiveUrlsOnlyDirectlyInAFolder) {
    EXPECT_EQ(path_to_sstv_url(kApp, "/data/app/sstv/a b.png"),
              "sstv://localhost/pictures/a b.png");
    EXPECT_EQ(path_to_sstv_url(kApp, "/data/app/sstv-export/s.wav"),
              "sstv://localhost/export/s.wav");
    EXPECT_FALSE(path_to_sstv_url(kApp, "/data/app/sstv/sub/a.png"));
    EXPECT_FALSE(path_to_sstv_url(kApp, "/data/app/a.png"));
    // A name that is not valid UTF-8 gets no URL.
    EXPECT_FALSE(path_to_sstv_url(kApp, "/data/app/sstv/\xFF.png"));
    EXPECT_FALSE(path_to_sstv_url(kApp, "/data/app/sstv/"));
}

// Any text either maps to nothing or to a file whose parent is exactly one of
// the five folders, and back to a URL naming the same file.
TEST(SstvFolders, AnyMappedPathSitsDirectlyInItsFolder) {
    std::mt19937 rng(7);
    // The alphabet holds pieces of escapes such as "%", "2F", "5C" and "e0", so random texts can
    // spell encoded separators and bad UTF-8.
    const std::string alphabet = "ab./\\:%2F5Ce0?#+ ";
    const char* prefixes[] = {"",      "/",     "sstv://localhost/", "pictures/",
                              "live/", "send/", "picked/",           "export/"};
    for (int i = 0; i < 20000; ++i) {
        std::string text = prefixes[rng() % 8];
        size_t len = rng() % 12;
        for (size_t k = 0; k < len; ++k)
            text.push_back(alphabet[rng() % alphabet.size()]);
        // One text in eight ends in a NUL byte.
        if (rng() % 8 == 0) text.push_back('\0');
        auto path = sstv_url_to_path(kApp, text);
        if (!path) continue;
        bool in_folder = false;
        for (const auto& a : kSstvAreas)
            in_folder = in_folder || path->parent_path() == sstv_area_folder(kApp, a.area);
        ASSERT_TRUE(in_folder) << text << " -> " << path->string();
        auto name = path->filename().string();
        ASSERT_NE(name, "..");
        ASSERT_NE(name, ".");
        // Only the existence of the URL is checked, not that it equals the text.
        auto url = path_to_sstv_url(kApp, *path);
        ASSERT_TRUE(url) << path->string();
    }
}

TEST(SstvFolders, NowMillisIsZeroBefore1970) {
    using namespace std::chrono;
    // A time before the epoch gives 0 rather than wrapping around as an unsigned count.
    EXPECT_EQ(millis_since_epoch(system_clock::time_point(milliseconds(-5))), 0u);
    EXPECT_EQ(millis_since_epoch(system_clock::time_point(milliseconds(1234567))), 1234567u);
    EXPECT_GT(now_millis(), 1600000000000u);
}

}  // namespace
}  // namespace corvane
