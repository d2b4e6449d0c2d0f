/*
 * Tests held.json, the record of a held installer kept in a folder. It covers the forms
 * parse_held_manifest accepts and the ones it refuses, and the compact text write_held_manifest
 * writes through a .part file. It also checks that record_hand_over compares the stored version,
 * how remove_held_files cleans up, and what read_held_manifest gives for a missing folder or a
 * broken record. Each HeldFolder test gets its own temporary directory.
 */
#include "update/held_installer.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

class HeldFolder : public ::testing::Test {
  protected:
    test::TempDir tmp;
    fs::path dir = tmp.path();
};

TEST(HeldRecordTest, ReadsEveryAcceptedFormAndRefusesTheRest) {
    // The fields in order are version, signature, size, heldAt, feed and hand-over; plain has
    // neither of the last two, while full has both.
    HeldManifest plain{"1.2.0", "c2ln", 5, 7, std::nullopt, std::nullopt};
    HeldManifest full = plain;
    full.feed = "https://feed.example";
    full.handed_over = HandOver{9, HandOverBy::Restart};
    struct Case {
        std::string name, text;
        std::optional<HeldManifest> expected;  // none: an error containing `error`
        std::string error;
    };
    // Accepted are the written form, any key order with an unknown key and surrounding blanks,
    // explicit nulls, a positional array, and the hand-over's by given as a one-key object.
    // Refused cases with an empty error only need to fail.
    const Case cases[] = {
        {"written form",
         R"({"version":"1.2.0","signature":"c2ln","size":5,"heldAt":7,"feed":"https://feed.example","handedOver":{"at":9,"by":"restart"}})",
         full, ""},
        {"other order, extra key, spaces",
         " {\"heldAt\":7,\"x\":[1],\"size\":5,\"signature\":\"c2ln\",\"version\":\"1.2.0\"}\n",
         plain, ""},
        {"nulls",
         R"({"version":"1.2.0","signature":"c2ln","size":5,"heldAt":7,"feed":null,"handedOver":null})",
         plain, ""},
        {"array form", R"(["1.2.0","c2ln",5,7,"https://feed.example",[9,"restart"]])", full, ""},
        {"by as an object",
         R"({"version":"1.2.0","signature":"c2ln","size":5,"heldAt":7,"feed":"https://feed.example","handedOver":{"by":{"restart":null},"at":9}})",
         full, ""},
        {"no size", R"({"version":"1.2.0","signature":"c2ln","heldAt":7})", std::nullopt,
         "missing field `size`"},
        {"fractional size", R"({"version":"1.2.0","signature":"c2ln","size":5.5,"heldAt":7})",
         std::nullopt, "u64"},
        {"negative size", R"({"version":"1.2.0","signature":"c2ln","size":-5,"heldAt":7})",
         std::nullopt, "u64"},
        {"unknown by",
         R"({"version":"1.2.0","signature":"c2ln","size":5,"heldAt":7,"handedOver":{"at":1,"by":"later"}})",
         std::nullopt, "unknown variant `later`, expected one of `start`, `restart`, `quit`"},
        {"hand-over without at",
         R"({"version":"1.2.0","signature":"c2ln","size":5,"heldAt":7,"handedOver":{"by":"quit"}})",
         std::nullopt, "missing field `at`"},
        {"not a record", "[1]", std::nullopt, ""},
        {"trailing text", R"({"version":"1.2.0","signature":"c2ln","size":5,"heldAt":7} x)",
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_held_manifest(c.text);
        if (c.expected) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
        }
    }
}

// The written text has every key, nulls included, in a fixed order and without blanks.
TEST_F(HeldFolder, WritesCompactRecordsAndNotesHandOvers) {
    HeldManifest m{"1.2.0+b.1", "c2ln", 5, 7, std::nullopt, std::nullopt};
    ASSERT_TRUE(write_held_manifest(dir, m).ok());
    EXPECT_EQ(
        slurp(dir / "held.json"),
        R"({"version":"1.2.0+b.1","signature":"c2ln","size":5,"heldAt":7,"feed":null,"handedOver":null})");
    EXPECT_FALSE(fs::exists(dir / "held.json.part"));

    // The stored version carries the extra text "+b.1", so "1.2.0" does not match it; the error
    // names the stored version.
    auto wrong = record_hand_over(dir, "1.2.0", HandOverBy::Start, 11);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "the copy on disk is 1.2.0+b.1");
    ASSERT_TRUE(record_hand_over(dir, "1.2.0+b.1", HandOverBy::Start, 11).ok());
    // A second hand-over replaces the first, so the record keeps only the one at 12 by quit.
    ASSERT_TRUE(record_hand_over(dir, "1.2.0+b.1", HandOverBy::Quit, 12).ok());
    EXPECT_EQ(
        slurp(dir / "held.json"),
        R"({"version":"1.2.0+b.1","signature":"c2ln","size":5,"heldAt":7,"feed":null,"handedOver":{"at":12,"by":"quit"}})");

    put(dir / "held-setup.exe", "x");
    put(dir / "held-setup.exe.part", "x");
    put(dir / "held.json.part", "x");
    // Removes the installer, both .part files and held.json, leaving the folder empty.
    remove_held_files(dir);
    EXPECT_TRUE(fs::is_empty(dir));
    remove_held_files(dir);  // nothing there: nothing happens
    auto none = read_held_manifest(dir);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    auto nothing = record_hand_over(dir, "1.2.0", HandOverBy::Start, 1);
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error(), "nothing is held on disk");
    // A missing folder reads as nothing held, with no error, but writing into it fails.
    EXPECT_FALSE(read_held_manifest(dir / "missing")->has_value());
    EXPECT_FALSE(write_held_manifest(dir / "missing", m).ok());

    // A broken record is an error, unlike an absent one.
    put(dir / "held.json", "{");
    EXPECT_FALSE(read_held_manifest(dir).ok());
}

}  // namespace
}  // namespace corvane
