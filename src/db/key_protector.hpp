#pragma once
// The key-protector layer: wraps the database key so that only this user can
// unwrap it. The wrapping key lives in the Secret Service (libsecret) or,
// where none answers on the session bus, in a user-only file.

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <corvane/result.hpp>
#include "core/base64.hpp"
#include "db/secret.hpp"

namespace corvane {

class KeyProtector {
  public:
    virtual ~KeyProtector() = default;
    // The wrapped form of `data`, or the store's failure text.
    virtual Result<Bytes> protect(std::span<const uint8_t> data) = 0;
    // The data inside a wrapped blob, or the store's failure text.
    virtual Result<SecretBytes> unprotect(std::span<const uint8_t> blob) = 0;
    // "secret-service" or "file": where the wrapping key of the last
    // successful protect or unprotect lives (before either, where it would go).
    virtual std::string key_store() const = 0;
};

inline constexpr const char* kKeyStoreSecretService = "secret-service";
inline constexpr const char* kKeyStoreFile = "file";

// The wrapping key kept in the user's Secret Service (the login keyring).
std::unique_ptr<KeyProtector> make_secret_service_protector();

// The wrapping key kept in a file readable by this user only (mode 0600).
std::unique_ptr<KeyProtector> make_file_protector(std::filesystem::path wrapping_key_file);

// What the program uses: the Secret Service when it answers on the session
// bus, else the file `key.wrap` in `app_local_data` (with one note on
// standard error). Unwrapping follows the store that wrapped the blob.
std::unique_ptr<KeyProtector> make_platform_key_protector(
    const std::filesystem::path& app_local_data);

}  // namespace corvane
