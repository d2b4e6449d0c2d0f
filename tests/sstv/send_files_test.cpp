// Files the sending side writes: cleaned names, copies into the user's
// folders that never replace one another, the kept and picked pictures, and
// the exported sound.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <corvane/cw/morse.hpp>
#include <corvane/sstv/encoder.hpp>
#include <corvane/sstv/mode.hpp>
#include <thread>

#include "send_support.hpp"
#include "sstv/save_copy.hpp"
#include "sstv/send_picture.hpp"
#include "sstv/sstv_send.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(SaveNames, CleaningKeepsLettersAndDigitsOfAnyScript) {
    // A character is kept if it is a letter, a mark or a digit of any script, or one of _, - and .
    // (dot). Runs of any other characters become one space, spaces and dots are trimmed from both
    // ends, and the default is used when nothing is left.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" ..Hello,  World!.. ", "Hello World"},
        {"a/b\\c:d", "a b c d"},
        {"Привет мир", "Привет мир"},
        {"東京 ٣٤", "東京 ٣٤"},
        // Vowel signs and viramas are parts of their letters, not separators.
        {"नमस्ते दुनिया", "नमस्ते दुनिया"},
        {"தமிழ் ১২৩ ক্ষ", "தமிழ் ১২৩ ক্ষ"},
        {"Ⅻ ½ e\u0301", "Ⅻ ½ e\u0301"},
        {"***", "SSTV"},
        {"", "SSTV"},
        {"My picture!", "My picture"},
        {"x_y-z.1", "x_y-z.1"},
        {"..", "SSTV"},
        {"a\tb\nc", "a b c"},
        {std::string("nul\0byte", 8), "nul byte"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(sanitize_file_name(in, "SSTV"), want) << in;
}

// A save that fails makes nothing in the user's folders: no album folder, no file.
TEST(SaveCopies, AFailedSaveLeavesNoAlbumFolder) {
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    const auto pictures = dir / "Pictures";
    fs::create_directories(dir / "a folder");
    // A missing file and a folder in the source's place must both fail without creating the album
    // folder.
    for (const auto& source : {dir / "missing.png", dir / "a folder"}) {
        auto r = save_picture_copy(source, pictures, "Trip", "x");
        ASSERT_FALSE(r) << source;
        EXPECT_EQ(r.error().rfind("Could not save: ", 0), 0u) << r.error();
        EXPECT_FALSE(fs::exists(pictures / "Trip")) << source;
    }
    // An album that was there stays, also when a save into it fails.
    fs::create_directories(pictures / "Kept");
    // An existing album folder is not removed when a save into it fails.
    EXPECT_FALSE(save_picture_copy(dir / "missing.png", pictures, "Kept", "x"));
    EXPECT_TRUE(fs::is_directory(pictures / "Kept"));
}

TEST(SaveCopies, SavesNeverReplaceOrWriteThroughAnything) {
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    const auto source = dir / "picture.png";
    testing::write_file(source, {1, 2, 3});
    const auto pictures = dir / "Pictures";

    std::vector<std::string> saved;
    for (int i = 0; i < 3; ++i) {
        // "!!!" cleans to nothing, so the default album folder is used. Each repeat takes the next
        // free name: x.png, then "x (2).png", then "x (3).png".
        auto r = save_picture_copy(source, pictures, "!!!", "x");
        ASSERT_TRUE(r) << r.error();
        saved.push_back(fs::path(*r).filename().string());
        EXPECT_EQ(fs::path(*r).parent_path(), pictures / "Corvane SSTV");
    }
    EXPECT_EQ(saved, (std::vector<std::string>{"x.png", "x (2).png", "x (3).png"}));
    EXPECT_EQ(testing::read_file(pictures / "Corvane SSTV" / "x (3).png"),
              (std::vector<uint8_t>{1, 2, 3}));

    // A link (even a dangling one) in the free name's place is passed over, never followed.
    const auto album = pictures / "Trip";
    fs::create_directories(album);
    // The link dangles, yet its name counts as taken. The save must not write through it, so
    // elsewhere.png is never created.
    fs::create_symlink(dir / "elsewhere.png", album / "y.png");
    auto r = save_picture_copy(source, pictures, "Trip", "y");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::path(*r).filename(), "y (2).png");
    EXPECT_FALSE(fs::exists(dir / "elsewhere.png"));

    // Many saves at once under one name each get a name of their own.
    std::vector<std::thread> threads;
    std::vector<std::string> names(8);
    // Eight threads save one recording under the same name at once. The sorted results must all
    // differ and eight files must exist. An error text would also land in names and break the
    // count.
    for (size_t i = 0; i < names.size(); ++i)
        threads.emplace_back([&, i] {
            auto s = save_recording_copy(source, dir / "Music", "race");
            names[i] = s ? *s : s.error();
        });
    for (auto& t : threads)
        t.join();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Music" / "Corvane SSTV"),
                            fs::directory_iterator{}),
              8);
}

// Without XDG user folders the copies go where xdg-user-dirs would put them.
TEST(SaveCopies, UserFoldersFallBackToTheHomeFolder) {
    const test::TempDir tmp;
    const auto home = tmp.path().string();
    // A set XDG folder is returned as given, and nothing is made under home.
    auto xdg = user_folder_or_home("/data/Bilder", home, "Pictures", "pictures");
    ASSERT_TRUE(xdg) << xdg.error();
    EXPECT_EQ(*xdg, fs::path("/data/Bilder"));
    EXPECT_FALSE(fs::exists(tmp.path() / "Pictures"));

    // A null and an empty XDG value both count as unset. The fallback home/Pictures is then
    // created with mode 0700.
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        auto made = user_folder_or_home(none, home, "Pictures", "pictures");
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, tmp.path() / "Pictures");
        struct stat st {};
        ASSERT_EQ(::stat(made->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A folder that is there is used as it is.
    fs::create_directory(tmp.path() / "Music");
    // An existing fallback folder keeps its 0755 permissions rather than being reset to 0700.
    fs::permissions(tmp.path() / "Music", fs::perms(0755));
    auto music = user_folder_or_home(nullptr, home, "Music", "music");
    ASSERT_TRUE(music) << music.error();
    EXPECT_EQ(fs::status(*music).permissions(), fs::perms(0755));

    // With no home either, the error names the kind of folder missing.
    EXPECT_EQ(user_folder_or_home(nullptr, "", "Music", "music").error(),
              "no XDG user folder for music is set");
    testing::write_file(tmp.path() / "file", {1});
    // home is a regular file, so no folder can be made under it.
    auto blocked = user_folder_or_home(nullptr, (tmp.path() / "file").string(), "Music", "music");
    EXPECT_FALSE(blocked);
}

TEST(SaveCopies, FailuresNameWhatIsMissing) {
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    // std::nullopt is a source that did not resolve. The error names which kind of item is
    // missing.
    EXPECT_EQ(save_picture_copy(std::nullopt, dir, "a", "b").error(),
              "Could not save: no such picture");
    EXPECT_EQ(save_recording_copy(std::nullopt, dir, "b").error(),
              "Could not save: no such recording");
    // When the user folder lookup failed, its error is quoted in parentheses after the folder's
    // name.
    Result<fs::path> none = fail("no XDG user folder for pictures is set");
    EXPECT_EQ(save_picture_copy(dir / "a.png", none, "a", "b").error(),
              "Could not save: this computer has no Pictures folder (no XDG user folder for "
              "pictures is set)");
    Result<fs::path> no_music = fail("no XDG user folder for music is set");
    EXPECT_EQ(save_recording_copy(dir / "a.wav", no_music, "b").error(),
              "Could not save: this computer has no Music folder (no XDG user folder for music "
              "is set)");
    // A safe name whose file is gone: the copy fails and makes no folder.
    auto r = save_recording_copy(dir / "gone.wav", dir / "Music", "b");
    // The operating system's error text is passed through with its code, and no Music folder is
    // made.
    EXPECT_EQ(r.error(), "Could not save: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "Music"));
}

TEST(SendFiles, PickedAndKeptPicturesReplaceTheLastOne) {
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    const auto picked = dir / "sstv-picked";
    const auto kept = dir / "sstv-send";
    const std::string refused =
        "That is not a picture this can read: pick a PNG, JPEG, GIF, WebP or BMP.";
    // Each name is refused: no extension, a name that is only an extension, an unknown extension,
    // or a picture extension followed by another.
    for (const char* name : {"photo.tiff", "photo", ".png", "archive.png.zip"}) {
        testing::write_file(dir / name, {1});
        EXPECT_EQ(take_photo_file(picked, (dir / name).string(), 5).error(), refused) << name;
    }
    testing::write_file(dir / "PHOTO.JPEG", {9, 9});
    // The copy is named picked- plus the third argument plus the lower-cased extension, so
    // PHOTO.JPEG becomes picked-42.jpeg.
    auto r = take_photo_file(picked, (dir / "PHOTO.JPEG").string(), 42);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "picked-42.jpeg");
    EXPECT_EQ(testing::read_file(picked / *r), (std::vector<uint8_t>{9, 9}));

    // A FIFO under a picture's name is refused at once instead of hanging the copy.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    auto fifo = take_photo_file(picked, (dir / "pipe.png").string(), 43);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(),
              "could not read " + (dir / "pipe.png").string() + ": not a regular file");
    // The refused FIFO did not clear the folder, so the earlier pick is still there.
    EXPECT_TRUE(fs::exists(picked / "picked-42.jpeg"));
    auto gone = take_photo_file(picked, (dir / "gone.png").string(), 44);
    EXPECT_EQ(gone.error(), "could not read " + (dir / "gone.png").string() +
                                ": No such file or directory (os error 2)");

    // Each kept picture replaces the previous one, so after two keeps only picture-2.png is left.
    ASSERT_TRUE(keep_picture_file(kept, {1}, 1));
    ASSERT_TRUE(keep_picture_file(kept, {2}, 2));
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(kept))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"picture-2.png"});
}

TEST(SoundExport, TheFileHoldsTheSendSoundAtTwelveKilohertz) {
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    testing::write_file(dir / "p.png", testing::rgb_png(1, 1, {0x808080}));
    // Picture references are joined onto the temporary folder, so "p.png" reaches the file written
    // above.
    auto resolve = [&](std::string_view u) -> std::optional<fs::path> {
        return dir / std::string(u);
    };
    const auto folder = dir / "sstv-export";
    sstv::SendOptions o;
    o.picture = "p.png";
    o.modes_json = testing::fixture_modes();
    o.mode = "Tiny";
    o.channel = 77;  // no modem: plays no part here
    auto mode = sstv::find_mode(o.modes_json, "Tiny");
    ASSERT_TRUE(mode);
    // An encoder for the same mode at 12000 Hz gives the picture part's length: sound_ms × 12
    // samples per millisecond, rounded up.
    auto encoder = sstv::Encoder::create(*mode, std::vector<uint32_t>(256, 0xFF808080u), 12000);
    const auto picture_samples = static_cast<uint64_t>(std::ceil(12 * encoder->sound_ms()));

    // The file has a 44-byte header and 2 bytes per sample, so this gives the sample count.
    auto samples_in = [](const fs::path& wav) { return (fs::file_size(wav) - 44) / 2; };
    // An identification of spaces only counts as none. The sound is then 6000 samples (0.5 s)
    // before the picture and 3600 (0.3 s) after, with no Morse.
    o.cw_id = "   ";
    auto plain = sstv::export_send_sound(o, resolve, folder, "My picture!");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->file_name, "My picture.wav");
    EXPECT_EQ(samples_in(plain->path), 6000 + picture_samples + 3600);

    o.cw_id = "K";
    auto sender = cw::MorseSender::create("K", 20, 20, 800, 12000);
    uint64_t morse = 0;
    std::vector<float> buf(4096);
    // The Morse part is measured by running a sender for "K" at the same speed, pitch and rate
    // until fill stops yielding a count.
    while (auto n = sender->fill(buf))
        morse += *n;
    // An empty name falls back to SSTV.wav. With an identification, 1200 samples (0.1 s) sit
    // between the picture and the Morse.
    auto with_id = sstv::export_send_sound(o, resolve, folder, "");
    ASSERT_TRUE(with_id) << with_id.error();
    EXPECT_EQ(with_id->file_name, "SSTV.wav");
    EXPECT_EQ(samples_in(with_id->path), 6000 + picture_samples + 1200 + morse + 3600);
    EXPECT_FALSE(fs::exists(plain->path));  // only the latest export stays

    // Two exports at once: neither empties the folder under the other's file.
    std::vector<Result<sstv::ExportedSound>> both(2, fail(""));
    std::thread a([&] { both[0] = sstv::export_send_sound(o, resolve, folder, "a"); });
    std::thread b([&] { both[1] = sstv::export_send_sound(o, resolve, folder, "b"); });
    a.join();
    b.join();
    ASSERT_TRUE(both[0] && both[1]);
    // Both exports must succeed. Whichever file remains must hold the full sound, so neither
    // export's clearing cut into the other's file.
    const auto& last = fs::exists(both[0]->path) ? both[0] : both[1];
    EXPECT_EQ(samples_in(last->path), 6000 + picture_samples + 1200 + morse + 3600);

    // Stopped between blocks: a failure, and what it wrote so far is gone.
    int blocks = 0;
    auto stopped =
        sstv::export_send_sound(o, resolve, folder, "stopped", [&] { return ++blocks > 2; });
    EXPECT_EQ(stopped.error(), "Could not send the picture: could not make the sound: stopped");
    EXPECT_EQ(blocks, 3);
    EXPECT_FALSE(fs::exists(folder / "stopped.wav"));

    o.picture = "gone.png";
    // A picture that cannot be found fails before any sound is made, with the error naming the
    // missing path.
    auto failed = sstv::export_send_sound(o, resolve, folder, "x");
    EXPECT_EQ(failed.error().rfind("Could not send the picture: no picture at ", 0), 0u);
}

}  // namespace
}  // namespace corvane
