/*
 * Checks the sstv scheme handler and the upkeep of the picture folders, using a fixture that gives
 * each test a fresh temporary app folder with an SstvManager over it. sstv_scheme_answer takes a
 * manager and a URL path, and the tests read back its status, content type, headers, length and
 * open descriptor. sstv_sweep and sstv_delete_files are judged only by which entries are left on
 * disk afterwards. Each test writes its files first, then calls, then inspects the folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "sstv/scheme.hpp"
#include "sstv/sstv_manager.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace testing;

// Appends chunks until read returns 0 at end of file. A -1 from an error also ends the loop, so a
// failed read shows up as a short body.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Missing parent folders are made first, because the sstv subfolders do not exist until a test
// writes into them.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// app is declared before manager, so the manager is built with the temporary folder already in
// place.
struct SchemeFixture : ::testing::Test {
    TempDir app;
    SstvManager manager{app.path(), new_listen_inputs()};
};

TEST_F(SchemeFixture, ServesRegularFilesInTheFolders) {
    // The three folders are reached under their own prefixes: sstv as /pictures, sstv-live as
    // /live and sstv-export as /export.
    write_file(app.path() / "sstv" / "a b.PNG", "png bytes");
    write_file(app.path() / "sstv-live" / "x.tiff", "tiff");
    write_file(app.path() / "sstv-export" / "s.wav", "wav");

    // %20 is decoded to the space in the file name, and the upper-case .PNG suffix still maps to
    // image/png.
    auto a = sstv_scheme_answer(&manager, "/pictures/a%20b.PNG");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "image/png");
    EXPECT_EQ(a.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}}));
    // The 9 is the byte count of "png bytes", so length is the file size and fd reads the whole
    // file from its start.
    EXPECT_EQ(a.length, 9u);
    EXPECT_EQ(read_all(a.fd), "png bytes");

    // A doubled leading slash still reaches the live folder. .tiff has no specific type, so it
    // falls back to application/octet-stream.
    EXPECT_EQ(sstv_scheme_answer(&manager, "//live/x.tiff").content_type,
              "application/octet-stream");
    EXPECT_EQ(sstv_scheme_answer(&manager, "/export/s.wav").content_type, "audio/wav");
    // With no manager the answer is 503, not the 404 of a missing file.
    EXPECT_EQ(sstv_scheme_answer(nullptr, "/pictures/a%20b.PNG").status, 503);

    // Each path must give 404: a parent step, an empty name, an encoded slash, a bad escape, an
    // unknown or wrongly cased prefix, a prefix with no file part, an empty path and a missing
    // file.
    for (const char* path :
         {"/pictures/..", "/pictures/", "/pictures/a%2Fb", "/pictures/%zz", "/photos/a%20b.PNG",
          "/Pictures/a%20b.PNG", "/pictures", "", "/pictures/missing.png"})
        EXPECT_EQ(sstv_scheme_answer(&manager, path).status, 404) << path;
}

// A link or a FIFO put into a folder is never followed or waited on, and a
// folder is not a file.
TEST_F(SchemeFixture, RefusesLinksFifosAndFolders) {
    // secret.txt lies outside the sstv folder, so following link.png would expose its contents.
    write_file(app.path() / "secret.txt", "secret");
    std::filesystem::create_directories(app.path() / "sstv" / "dir.png");
    std::filesystem::create_symlink(app.path() / "secret.txt", app.path() / "sstv" / "link.png");
    ASSERT_EQ(::mkfifo((app.path() / "sstv" / "fifo.png").c_str(), 0600), 0);
    for (const char* path : {"/pictures/link.png", "/pictures/fifo.png", "/pictures/dir.png"})
        EXPECT_EQ(sstv_scheme_answer(&manager, path).status, 404) << path;
}

TEST_F(SchemeFixture, SweepKeepsRecentAndKeptFiles) {
    // now is in milliseconds. A name's leading number is compared against it, so 1700000600000 -
    // 1700000000000 = 600000 ms is exactly ten minutes.
    const double now = 1700000600000;
    struct Case {
        std::string name;
        bool kept;
    };
    // A file stays only if it is newer than ten minutes, dated after now, or named in the keep
    // list. A prefix that is not a decimal number (hex included), or is -inf or nan, gets the file
    // removed, while inf counts as newer than any now.
    const std::vector<Case> cases = {
        {"1700000000001-robot-36.png", true},   // 599999 ms old
        {"1700000000000-robot-36.png", false},  // exactly ten minutes
        {"1800000000000-pd-120.png", true},     // later than now
        {"1.7000000001e12-x.png", true},        // exponent syntax
        {"abc-robot-36.png", false},
        {"nodash.png", false},
        {"-1700000500000.png", false},
        {"0x1A-hex.png", false},
        {"inf-x.png", true},  // later than any now
        {"-inf-x.png", false},
        {"nan-x.png", false},
        {"1600000000000-kept.png", true},  // listed in keep
    };
    for (const auto& c : cases)
        write_file(app.path() / "sstv" / c.name, "x");
    // A folder with an old-looking name must survive, so the sweep removes files only.
    std::filesystem::create_directories(app.path() / "sstv" / "1-old-folder");
    sstv_sweep(manager, {"1600000000000-kept.png"}, now);
    for (const auto& c : cases)
        EXPECT_EQ(std::filesystem::exists(app.path() / "sstv" / c.name), c.kept) << c.name;
    EXPECT_TRUE(std::filesystem::exists(app.path() / "sstv" / "1-old-folder"));

    // A missing folder is nothing to sweep.
    TempDir empty;
    SstvManager other{empty.path(), new_listen_inputs()};
    // This app folder has no sstv folder at all, and the call must simply return.
    sstv_sweep(other, {}, now);
}

TEST_F(SchemeFixture, DeleteStaysInsideThePicturesFolder) {
    // x sits one level above sstv, so "../x" would reach it if names were joined unchecked.
    write_file(app.path() / "x", "outside");
    write_file(app.path() / "sstv" / "a.png", "a");
    write_file(app.path() / "sstv" / "b.png", "b");
    // Only plain names inside sstv are removed. Parent steps, the empty name and a name with a
    // subfolder part are ignored, and a missing file does not stop the rest of the list.
    sstv_delete_files(manager, {"../x", "..", "", "a.png", "missing.png", "sub/b.png"});
    EXPECT_TRUE(std::filesystem::exists(app.path() / "x"));
    EXPECT_FALSE(std::filesystem::exists(app.path() / "sstv" / "a.png"));
    EXPECT_TRUE(std::filesystem::exists(app.path() / "sstv" / "b.png"));
}

}  // namespace
}  // namespace corvane
