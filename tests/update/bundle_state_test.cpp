/*
 * Tests the bundle record kept on disk. parse_bundle_state and bundle_state_json are checked for
 * which texts are read, which are refused and with what message, and the compact text written
 * back. save_bundle_state, read_bundle_state and prune_bundle_files are run against state.json in
 * a fresh bundles folder. load_bundle_state is shown to wipe the downloads when the record is
 * damaged, leaving one note that take_journal reads from the update folder. The fixture places the
 * manager's two folders under a temporary root that starts out absent.
 */
#include "update/bundle_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.hpp"
#include "update/journal.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds a record whose id is 64 copies of c, so each seed names its own "<id>.zip". The
// positional values follow the key order that the JSON output shows, from id through tries.
BundleRecord record(char c, uint32_t tries = 0) {
    return {std::string(64, c), std::string(64, 'f'), 7,     "sig", 100,
            std::nullopt,       "https://feed",       false, tries};
}

class BundleStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager.update_folder = root / "update";
        manager.bundles_folder = root / "update" / "bundles";
    }
    // Creates the bundles folder first, since SetUp only names it.
    void put(const std::string& name, const std::string& text) {
        fs::create_directories(manager.bundles_folder);
        std::ofstream(manager.bundles_folder / name, std::ios::binary) << text;
    }

    test::TempDir tmp;
    fs::path root = tmp / "root";
    BundleManager manager;
};

TEST_F(BundleStateTest, ReadingIsLenientWhereTheRecordAllowsIt) {
    const std::string id(64, 'a');
    const std::string minimal =
        R"({"id":")" + id + R"(","fingerprint":"f","built":1,"signature":"s","size":2})";
    // An empty error means the text must be read; otherwise the refusal must contain the error as
    // a substring.
    struct Case {
        std::string text, error;  // empty error: it reads
    };
    // Accepted are an empty object, surrounding blanks with an unknown key, and a positional array
    // of current, previous, waiting and failed whose built-in waiting entry carries a stray id.
    // Refused are a duplicate key, a missing size, a negative built, tries at 4294967296 (one past
    // the u32 range), an unknown kind and trailing text.
    const Case cases[] = {
        {"{}", ""},
        {" {\"current\":" + minimal + ",\"extra\":[1]} \n", ""},
        {"[" + minimal + ",null,{\"kind\":\"builtIn\",\"id\":\"x\"},[\"b\"]]", ""},
        {R"({"current":null,"current":null})", "duplicate field `current`"},
        {R"({"current":{"id":"a","fingerprint":"f","built":1,"signature":"s"}})",
         "missing field `size`"},
        {R"({"previous":{"id":"a","fingerprint":"f","built":-1,"signature":"s","size":1}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"current":{"id":"a","fingerprint":"f","built":1,"signature":"s","size":1,"tries":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"waiting":{"kind":"other"}})",
         "unknown variant `other`, expected `bundle` or `builtIn`"},
        {"{} x", "parse error"},
        {"not json", "parse error"},
    };
    for (const auto& c : cases) {
        auto r = parse_bundle_state(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
    // Fields absent from the minimal record take defaults: no notes, an empty feed, unconfirmed
    // and zero tries.
    auto s = parse_bundle_state("{\"current\":" + minimal + "}").value();
    ASSERT_TRUE(s.current);
    EXPECT_EQ(s.current->id, id);
    EXPECT_FALSE(s.current->notes);
    EXPECT_EQ(s.current->feed, "");
    EXPECT_FALSE(s.current->confirmed);
    EXPECT_EQ(s.current->tries, 0u);
    // Written back, the record carries all nine keys.
    EXPECT_EQ(
        bundle_state_json(s),
        R"({"current":{"id":")" + id +
            R"(","fingerprint":"f","built":1,"signature":"s","size":2,"notes":null,"feed":"","confirmed":false,"tries":0},"previous":null,"waiting":null,"failed":[]})");
    auto w = parse_bundle_state(cases[2].text).value();
    ASSERT_TRUE(w.waiting);
    EXPECT_TRUE(w.waiting->built_in);
    EXPECT_EQ(w.failed, std::vector<std::string>{"b"});
}

TEST_F(BundleStateTest, SaveReplacesTheFileAndPruneKeepsOnlyWhatItNames) {
    BundleState s;
    s.current = record('a');
    s.previous = record('b');
    s.waiting = Waiting::bundle(record('c'));
    s.failed = {std::string(64, 'd')};
    save_bundle_state(manager, s);
    auto text = read_text(manager.bundles_folder / "state.json");
    // The saved text has no blanks or line breaks, and the .part name used while writing is gone
    // afterwards.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(text.rfind("{\"current\":{\"id\":", 0), 0u);
    EXPECT_FALSE(fs::exists(manager.bundles_folder / "state.json.part"));
    auto back = read_bundle_state(manager.bundles_folder).value();
    EXPECT_EQ(bundle_state_json(back), text);
    EXPECT_EQ(back.waiting, s.waiting);

    // Zips are written for all four ids, plus a leftover partial download, a stray file and a
    // subfolder. Pruning keeps the zips of current and previous, state.json and the folder. c's
    // zip goes once waiting becomes built-in, and d's goes although d is listed in failed.
    for (char c : {'a', 'b', 'c', 'd'})
        put(std::string(64, c) + ".zip", "zip");
    put(std::string(64, 'a') + ".zip.part", "left over");
    put("stray.txt", "x");
    fs::create_directories(manager.bundles_folder / "sub");
    s.waiting = Waiting::builtin();
    prune_bundle_files(manager, s);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(manager.bundles_folder))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"state.json", std::string(64, 'a') + ".zip",
                                           std::string(64, 'b') + ".zip", "sub"}));

    // Waiting records that differ only in tries are not the same.
    EXPECT_FALSE(Waiting::bundle(record('a', 1)) == Waiting::bundle(record('a', 2)));
    EXPECT_TRUE(Waiting::builtin() == Waiting::builtin());
}

TEST_F(BundleStateTest, ADamagedRecordRemovesEveryDownloadedBundle) {
    // No record: the empty state, and nothing is deleted.
    put(std::string(64, 'a') + ".zip", "zip");
    fs::remove(manager.bundles_folder / "state.json");
    EXPECT_FALSE(load_bundle_state(manager).current);
    EXPECT_TRUE(fs::exists(manager.bundles_folder / (std::string(64, 'a') + ".zip")));

    // A duplicate key makes the record unreadable. Loading then yields the empty state, deletes
    // state.json and the zip, spares the subfolder and leaves one note quoting the parse error.
    put("state.json", R"({"current":null,"current":null})");
    fs::create_directories(manager.bundles_folder / "sub");
    auto s = load_bundle_state(manager);
    EXPECT_FALSE(s.current);
    EXPECT_FALSE(fs::exists(manager.bundles_folder / "state.json"));
    EXPECT_FALSE(fs::exists(manager.bundles_folder / (std::string(64, 'a') + ".zip")));
    EXPECT_TRUE(fs::exists(manager.bundles_folder / "sub"));
    auto notes = take_journal(manager.update_folder);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text,
              "removed every downloaded bundle: their record could not be read (duplicate field "
              "`current`)");

    // A save that cannot write is noted and changes nothing on disk.
    fs::remove_all(manager.bundles_folder);
    // A plain file at the folder's path makes the save's write fail.
    std::ofstream(manager.bundles_folder) << "a file where the folder should be";
    save_bundle_state(manager, BundleState{});
    notes = take_journal(manager.update_folder);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text.rfind("could not record the bundles on disk: ", 0), 0u);
}

TEST(ShortIdTest, FirstTwelveCharacters) {
    // The third input is fourteen bytes whose twelfth is the first byte of é; it comes back whole
    // rather than cut inside that character. is_bundle_id accepts 64 lowercase hex digits only.
    EXPECT_EQ(short_id(std::string(64, 'a')), std::string(12, 'a'));
    EXPECT_EQ(short_id("abc"), "abc");
    EXPECT_EQ(short_id("abcdefghijk\xc3\xa9z"), "abcdefghijk\xc3\xa9z");  // 13th byte inside é
    EXPECT_TRUE(is_bundle_id(std::string(64, '0')));
    EXPECT_FALSE(is_bundle_id(std::string(64, 'A')));
    EXPECT_FALSE(is_bundle_id(std::string(63, '0')));
}

}  // namespace
}  // namespace corvane
