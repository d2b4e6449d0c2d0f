#pragma once
// The journal: notes of the update machinery and of the page-load cleanup,
// printed to standard error and kept one per line in `journal.log` until the
// page takes them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/now_millis.hpp"

namespace corvane {

struct JournalEntry {
    uint64_t at = 0;  // milliseconds since 1970
    std::string text;
};

// A journal past this size is deleted before the next note is appended.
inline constexpr uintmax_t kJournalLimit = 65536;

// Prints "update: {}" and appends the note; never fails towards the caller.
void journal_note(const std::filesystem::path& folder, std::string_view text);

// Reads and deletes the journal: its entries in file order, empty when there
// is no readable journal (nothing is deleted then).
std::vector<JournalEntry> take_journal(const std::filesystem::path& folder);

// The parsing half of take_journal: lines that do not parse are dropped.
std::vector<JournalEntry> parse_journal(std::string_view text);

// Every CR and every LF becomes one space.
std::string one_line(std::string_view text);

}  // namespace corvane
