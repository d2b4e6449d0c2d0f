/*
 * Keeps the journal as a file of "millis<TAB>text" lines guarded by one process-wide mutex:
 * journal_note cleans a note to one valid line, echoes it to standard error outside the lock and
 * appends it; take_journal reads the whole file, deletes it and hands the text to parse_journal.
 * The size check runs before each append, so the file may pass the limit by one line before it is
 * dropped whole.
 */
#include "update/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/thread_util.hpp"
#include "core/utf8.hpp"

namespace corvane {

namespace {

// One process-wide lock: no note reaches the file while another is written or taken.
std::mutex& journal_lock() {
    static std::mutex mu;
    return mu;
}

std::filesystem::path journal_path(const std::filesystem::path& folder) {
    return folder / "journal.log";
}

// Drops the whole file, not its oldest lines: 65537 bytes are removed, 65536 kept; a size error
// keeps it.
void drop_if_oversized(const std::filesystem::path& file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > kJournalLimit) std::filesystem::remove(file, ec);
}

// Errors and a zero-byte write end it silently, so a note may be cut short.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// "+"? digits, within u64.
bool parse_at(std::string_view text, uint64_t& out) {
    // Only digits may follow the optional '+', and a value above 2^64-1 fails in from_chars: "+42"
    // gives 42, "-1" and "4a" fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

void journal_note(const std::filesystem::path& folder, std::string_view text) {
    try {
        // One stray byte would make the whole journal unreadable for every later take.
        std::string line = one_line(utf8_lossy(text));
        fmt::print(stderr, "update: {}\n", line);
        std::lock_guard lock(journal_lock());
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        auto file = journal_path(folder);
        drop_if_oversized(file);
        // A folder or open failure loses the note, whose only trace is then the standard error
        // copy.
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        write_all(fd, fmt::format("{}\t{}\n", now_millis(), line));
        ::close(fd);
    } catch (...) {
        // A note never fails its caller.
        note_caught("a journal note was lost");
    }
}

std::vector<JournalEntry> parse_journal(std::string_view text) {
    std::vector<JournalEntry> entries;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A CR is dropped only before a newline: "17\thi\r\n" gives 17 and "hi", and text after
        // the first tab keeps any further tabs.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        JournalEntry e;
        if (!parse_at(line.substr(0, tab), e.at)) continue;
        e.text = std::string(line.substr(tab + 1));
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<JournalEntry> take_journal(const std::filesystem::path& folder) {
    std::lock_guard lock(journal_lock());
    auto file = journal_path(folder);
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return {};
    std::string text = buf.str();
    // A read error or invalid UTF-8 returns nothing and leaves the file, which is removed only
    // after its text is fully read and checked.
    if (!is_utf8(text)) return {};
    in.close();
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return parse_journal(text);
}

}  // namespace corvane
