/*
 * Tests the update journal: journal_note appends a timestamped line to journal.log in a folder and
 * echoes it to stderr, parse_journal turns raw file text into entries of time and text, and
 * take_journal returns the entries and removes the file. Each test gets its own temporary folder,
 * and the fixture's helpers read and write the journal file directly, without going through the
 * journal functions. The cases cover flattened line breaks, the size limit, concurrent writers,
 * strict parsing, UTF-8 handling and the command that returns the journal as JSON.
 */
#include "update/journal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "commands.hpp"
#include "router_harness.hpp"
#include "temp_dir.hpp"
#include "update/update_manager.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override {}

    fs::path file() const { return folder / "journal.log"; }
    std::string contents() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const std::string& text) {
        fs::create_directories(folder);
        std::ofstream(file(), std::ios::binary) << text;
    }

    test::TempDir tmp;
    // The fixture never creates this folder; only write() does, and the missing-journal test
    // relies on it being absent.
    fs::path folder = tmp / "update";
};

TEST_F(JournalTest, LineBreaksBecomeSpacesOnStderrAndInTheFile) {
    ::testing::internal::CaptureStderr();
    uint64_t before = now_millis();
    journal_note(folder, "first\r\nsecond\nthird");
    uint64_t after = now_millis();
    // Each of CR and LF becomes one space, so "\r\n" turns into two spaces.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "update: first  second third\n");
    // The journal file is created readable and writable by its owner only.
    EXPECT_EQ(fs::status(folder / "journal.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto entries = take_journal(folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "first  second third");
    // The stored time must fall between the two clock readings taken around the call.
    EXPECT_GE(entries[0].at, before);
    EXPECT_LE(entries[0].at, after);
}

TEST_F(JournalTest, AJournalPastTheLimitIsDeletedFirst) {
    struct Case {
        size_t size;
        size_t lines_after;
    };
    // A file of exactly kJournalLimit bytes is kept, giving two entries; one byte more and it is
    // deleted before the new note is written, leaving only "new".
    for (auto c : {Case{kJournalLimit, 2}, Case{kJournalLimit + 1, 1}}) {
        // "1\t" plus size-3 x's plus "\n" makes the line exactly size bytes long.
        std::string old = "1\t" + std::string(c.size - 3, 'x') + "\n";
        ASSERT_EQ(old.size(), c.size);
        write(old);
        ::testing::internal::CaptureStderr();
        journal_note(folder, "new");
        ::testing::internal::GetCapturedStderr();
        auto entries = take_journal(folder);
        ASSERT_EQ(entries.size(), c.lines_after) << c.size;
        EXPECT_EQ(entries.back().text, "new");
    }
}

TEST_F(JournalTest, ConcurrentNotesStayWholeLines) {
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                journal_note(folder,
                             "thread " + std::to_string(t) + " note " + std::string(40, 'a' + t));
        });
    for (auto& t : threads)
        t.join();
    ::testing::internal::GetCapturedStderr();
    // 8 threads times 50 notes gives 400; torn or merged lines would break the count or the text
    // check.
    auto entries = parse_journal(contents());
    ASSERT_EQ(entries.size(), 400u);
    for (const auto& e : entries) {
        // The thread digit follows "thread "; t runs 0 to 7, so it is always one character.
        char c = e.text[7];
        EXPECT_EQ(e.text, std::string("thread ") + c + " note " + std::string(40, 'a' + (c - '0')));
    }
}

TEST_F(JournalTest, ParsingKeepsOnlyWellFormedLines) {
    // A line is kept only if digits that fit in uint64, with at most one leading plus, come before
    // the first tab. Later tabs stay in the text, a trailing CR is dropped, and the text may be
    // empty.
    auto entries = parse_journal(
        "5\tfine\n"
        "no tab here\n"
        "\tstarts with a tab\n"
        "-1\tnegative\n"
        "1 2\tspace\n"
        "18446744073709551616\ttoo big\n"
        "18446744073709551615\tlargest\n"
        "+7\tplus\n"
        "++7\ttwo plus\n"
        "8\t\n"
        "9\ta\tb\tc\r\n"
        "10\tno line feed");
    std::vector<std::pair<uint64_t, std::string>> got;
    for (auto& e : entries)
        got.emplace_back(e.at, e.text);
    std::vector<std::pair<uint64_t, std::string>> want = {
        {5, "fine"},    {18446744073709551615ull, "largest"},
        {7, "plus"},    {8, ""},
        {9, "a\tb\tc"}, {10, "no line feed"}};
    EXPECT_EQ(got, want);
}

TEST_F(JournalTest, TakeEmptiesTheJournalAndAMissingOneGivesNothing) {
    // A missing journal gives no entries and creates nothing.
    EXPECT_TRUE(take_journal(folder).empty());
    EXPECT_FALSE(fs::exists(folder));  // taking creates nothing
    write("1\tone\n");
    EXPECT_EQ(take_journal(folder).size(), 1u);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(take_journal(folder).empty());
}

TEST_F(JournalTest, AJournalThatIsNotUtf8IsLeftAlone) {
    write("1\tbad \xff byte\n");
    // The unreadable file yields no entries and is not removed.
    EXPECT_TRUE(take_journal(folder).empty());
    EXPECT_TRUE(fs::exists(file()));
}

// A note naming a path with a stray byte must not make the notes around it unreadable.
TEST_F(JournalTest, ANoteThatIsNotUtf8IsRepairedBeforeItIsWritten) {
    journal_note(folder, "before");
    journal_note(folder, "not loading /tmp/\xff\xfe.zip");
    journal_note(folder, "after");
    auto entries = take_journal(folder);
    ASSERT_EQ(entries.size(), 3u);
    // Each stray byte becomes a three-byte U+FFFD replacement character.
    EXPECT_EQ(entries[1].text, "not loading /tmp/\xef\xbf\xbd\xef\xbf\xbd.zip");
    EXPECT_EQ(entries[2].text, "after");
}

TEST_F(JournalTest, TheCommandAnswersEntriesAsAtAndText) {
    test::RouterHarness host(1);
    // The manager is given the same folder, so the command reads the file written below.
    host.state.manage(std::make_shared<UpdateManager>(folder));
    register_commands(host.router);
    write("12\tsaid \"hi\"\n");
    auto a = host.call("update_journal_take");
    ASSERT_TRUE(a.ok) << a.text;
    // The quotes in the text come back escaped in the JSON.
    EXPECT_EQ(a.value.dump(), R"([{"at":12,"text":"said \"hi\""}])");
}

}  // namespace
}  // namespace corvane
