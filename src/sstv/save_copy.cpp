/*
 * Cleans user-given text into file names and copies files into the user's Pictures or Music
 * folders without replacing any file. sanitize_file_name keeps letters, numbers and attached marks
 * by their Unicode properties and joins the pieces with single spaces. save_copy_unique opens the
 * source first, makes the folder, claims the first free name by exclusive creation and streams the
 * bytes across, removing a partial copy and a folder it made when anything fails. The folder
 * lookups take the XDG folder from GLib or fall back to one in the home folder.
 */
#include "sstv/save_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace corvane {

namespace {

// Letters and numbers of any script as Unicode counts them (vowel signs are
// Alphabetic), and the marks that combine with them (a virama is not).
bool keeps(gunichar c, bool after_kept) {
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const auto type = static_cast<UCharCategory>(u_charType(u));
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
        return true;
    // A mark is kept only when the previous kept byte is not a space, so a mark at the start or
    // after a dropped character becomes a space.
    if (type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK) return after_kept;
    return c == ' ' || c == '.' || c == '_' || c == '-';
}

// Owns a descriptor and closes it on destruction; release hands it over so a caller can close it
// and check the result.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

Error could_not_save(const std::string& why) {
    return fail("Could not save: " + why);
}

// Reads 64 KiB at a time, retries a read broken by a signal, and ends at end of file or on the
// first failed write.
Result<void> copy_all(int from, int to) {
    std::vector<uint8_t> buffer(1 << 16);
    while (true) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_error());
        if (n == 0) return ok();
        CORVANE_TRY_VOID(write_all(to, std::span(buffer.data(), static_cast<size_t>(n))));
    }
}

}  // namespace

std::string sanitize_file_name(std::string_view text, std::string_view fallback) {
    std::string kept;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        // GLib gives -1 for an invalid and -2 for an incomplete sequence; stepping one byte lets
        // the rest of the text still decode.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            kept.push_back(' ');  // an ill-formed byte is no letter
            ++p;
            continue;
        }
        const char* next = g_utf8_next_char(p);
        const bool after_kept = !kept.empty() && kept.back() != ' ';
        // A NUL character becomes a space like any other dropped character.
        if (c != 0 && keeps(c, after_kept))
            kept.append(p, next);
        else
            kept.push_back(' ');
        p = next;
    }
    // Only ASCII spaces can be left as white space: join the pieces with one.
    std::string joined;
    size_t i = 0;
    // Skips each run of spaces and copies the word after it: "  a   b " becomes "a b".
    while (i < kept.size()) {
        while (i < kept.size() && kept[i] == ' ')
            ++i;
        size_t start = i;
        while (i < kept.size() && kept[i] != ' ')
            ++i;
        if (i > start) {
            if (!joined.empty()) joined.push_back(' ');
            joined.append(kept, start, i - start);
        }
    }
    // Dots and spaces leave both ends: ". .My pic.." gives "My pic", and "..." gives the fallback.
    size_t first = joined.find_first_not_of(". ");
    if (first == std::string::npos) return std::string(fallback);
    size_t last = joined.find_last_not_of(". ");
    return joined.substr(first, last - first + 1);
}

Result<std::string> save_copy_unique(const std::filesystem::path& source,
                                     const std::filesystem::path& folder, std::string_view name,
                                     std::string_view fallback, std::string_view extension) {
    const std::string base = sanitize_file_name(name, fallback);

    // The source first: a save that cannot read it makes nothing in the user's folders.
    Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (from.get() < 0) return could_not_save(last_os_error());
    struct stat st {};
    if (::fstat(from.get(), &st) != 0) return could_not_save(last_os_error());
    // The open was non-blocking so a FIFO cannot hang it; anything but a regular file is refused
    // before any folder is made, and the flag is then cleared for plain reads.
    if (!S_ISREG(st.st_mode)) return could_not_save(os_error_text(EINVAL));
    ::fcntl(from.get(), F_SETFL, ::fcntl(from.get(), F_GETFL) & ~O_NONBLOCK);

    std::error_code ec;
    // Checked before make_folders, so undo removes the folder only when this save created it.
    const bool folder_existed = std::filesystem::is_directory(folder, ec);
    if (auto made = make_folders(folder); !made) return could_not_save(made.error());
    // A failed save leaves neither a part of the file nor an album folder it made.
    auto undo = [&](const std::filesystem::path& file, const std::string& why) {
        if (!file.empty()) ::unlink(file.c_str());
        if (!folder_existed) ::rmdir(folder.c_str());  // only when it is empty
        return could_not_save(why);
    };

    std::filesystem::path candidate = folder / fmt::format("{}.{}", base, extension);
    // Numbering starts at 2: with "Sky.png" taken the next tries are "Sky (2).png", then "Sky
    // (3).png".
    for (uint64_t n = 2;; ++n) {
        // Exclusive creation claims the name; a link in its place counts as taken.
        int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            Fd to(fd);
            auto copied = copy_all(from.get(), to.get());
            // Closing after release stops Fd from closing again, and a failed close counts as a
            // failed copy since write errors can surface there.
            if (copied && ::close(to.release()) != 0) copied = fail(last_os_error());
            if (!copied) return undo(candidate, copied.error());
            return utf8_lossy(candidate.string());
        }
        // Any error but an existing name ends the loop; nothing was created, so undo gets no file.
        if (errno != EEXIST) return undo({}, last_os_error());
        candidate = folder / fmt::format("{} ({}).{}", base, n, extension);
    }
}

Result<std::filesystem::path> user_folder_or_home(const char* xdg_folder, std::string_view home,
                                                  std::string_view name, std::string_view kind) {
    // An empty XDG value counts as unset.
    if (xdg_folder != nullptr && *xdg_folder != '\0') return std::filesystem::path(xdg_folder);
    // Without user-dirs.dirs, use the folder xdg-user-dirs would have made.
    if (home.empty()) return fail(fmt::format("no XDG user folder for {} is set", kind));
    auto folder = std::filesystem::path(home) / std::string(name);
    // An existing entry is accepted as is; 0700 applies only to a folder made here.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("{}: {}", utf8_lossy(folder.string()), last_os_error()));
    return folder;
}

namespace {

Result<std::filesystem::path> user_folder(GUserDirectory which, std::string_view name,
                                          std::string_view kind) {
    // No home folder from GLib becomes an empty home, which yields the error in
    // user_folder_or_home.
    const char* home = g_get_home_dir();
    return user_folder_or_home(g_get_user_special_dir(which), home != nullptr ? home : "", name,
                               kind);
}

}  // namespace

Result<std::filesystem::path> pictures_folder() {
    return user_folder(G_USER_DIRECTORY_PICTURES, "Pictures", "pictures");
}

Result<std::filesystem::path> music_folder() {
    return user_folder(G_USER_DIRECTORY_MUSIC, "Music", "music");
}

Result<std::string> save_picture_copy(const std::optional<std::filesystem::path>& source,
                                      const Result<std::filesystem::path>& pictures,
                                      std::string_view album, std::string_view name) {
    if (!source) return could_not_save("no such picture");
    if (!pictures)
        return could_not_save(
            fmt::format("this computer has no Pictures folder ({})", pictures.error()));
    // The album name is cleaned too, with "Corvane SSTV" when nothing is left.
    const auto folder = *pictures / sanitize_file_name(album, "Corvane SSTV");
    return save_copy_unique(*source, folder, name, "SSTV", "png");
}

Result<std::string> save_recording_copy(const std::optional<std::filesystem::path>& source,
                                        const Result<std::filesystem::path>& music,
                                        std::string_view name) {
    if (!source) return could_not_save("no such recording");
    if (!music)
        return could_not_save(fmt::format("this computer has no Music folder ({})", music.error()));
    return save_copy_unique(*source, *music / "Corvane SSTV", name, "SSTV", "wav");
}

}  // namespace corvane
