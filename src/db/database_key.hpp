#pragma once
// The one database key of the installation: 32 random bytes, kept wrapped by
// the key protector in `key.dpapi` in the app local data folder.

#include <filesystem>
#include <span>

#include <corvane/result.hpp>
#include "db/key_protector.hpp"
#include "db/secret.hpp"

namespace corvane {

inline constexpr size_t kDatabaseKeySize = 32;
inline constexpr const char* kKeyFileName = "key.dpapi";

// Reads and unwraps `key.dpapi`, or, when it does not exist, draws a new key,
// wraps it and writes the file (never replacing one). Failure texts:
// "failed to read {}: {}", "unprotecting the database key failed: {}",
// "the stored database key is {} bytes, expected {}",
// "protecting the database key failed: {}", "failed to write {}: {}".
Result<SecretBytes> load_database_key(const std::filesystem::path& app_local_data,
                                      KeyProtector& protector);

// Two lowercase hex digits per byte: the key text that keys the databases.
SecretText hex_lower(std::span<const uint8_t> bytes);

// Writes `bytes` to `path` through "{path}.part": written, flushed and moved
// into place only when `path` does not exist yet. Nothing is left behind on
// failure. Failure: the system's text ("{} (os error {})").
Result<void> write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                            unsigned mode = 0600);

}  // namespace corvane
