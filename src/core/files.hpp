#pragma once
// Whole-file reads and writes on plain descriptors. Every failure is the
// system's text ("... (os error N)").

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane {

// The bytes of a text, for the writers below.
inline std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Every byte written to `fd`; interrupted writes are retried.
Result<void> write_all(int fd, std::span<const uint8_t> bytes);

// The file created or cut to length 0, every byte written, flushed to the
// disk, closed. The file is closed in any case once it was opened.
Result<void> write_file_synced(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// write_file_synced to `path` + ".part", then renamed over `path`, so that a
// reader finds the old file or the new one, never half of one.
Result<void> replace_file_synced(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The file's bytes; failure: the system's text, with its errno in `err` when given.
Result<std::string> read_whole_file(const std::filesystem::path& path, int* err = nullptr);

// Removes the ".part" files lying directly in `folder` (a file, or a link,
// never a folder): what a writer killed midway left. Only for a start, when
// nothing writes yet; a missing folder is no failure.
void remove_part_files(const std::filesystem::path& folder);

// The folder and its parents, made where missing.
Result<void> make_folders(const std::filesystem::path& folder);

}  // namespace corvane
