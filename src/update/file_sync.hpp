#pragma once
// The one way the update machinery writes a whole file: created or cut to
// length 0, every byte written, flushed to the disk, closed.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <corvane/result.hpp>

namespace corvane {

// Failure: the system's text. The file is closed in any case once it was opened.
Result<void> write_file_synced(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The file's bytes; failure: the system's text, with its errno in `err` when given.
Result<std::string> read_whole_file(const std::filesystem::path& path, int* err = nullptr);

}  // namespace corvane
