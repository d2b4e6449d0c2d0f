#pragma once
// Inside the key protectors: where a wrapping key lives, and the sealing of
// data with it (XChaCha20-Poly1305, a fresh nonce per blob).

#include <memory>
#include <optional>

#include "db/key_protector.hpp"

namespace corvane {

class WrappingKeyStore {
  public:
    virtual ~WrappingKeyStore() = default;
    // The stored wrapping key, none when there is none, or the store's failure text.
    virtual Result<std::optional<SecretBytes>> find() = 0;
    // Stores a new wrapping key; never replaces one already there.
    virtual Result<void> add(const SecretBytes& key) = 0;
    virtual std::string name() const = 0;  // "secret-service" or "file"
    // Why there is no key to unwrap with, for the failure text.
    virtual std::string missing_text() const = 0;
};

inline constexpr size_t kWrappingKeySize = 32;

// The Secret Service store's failure when the person cancelled the keyring's
// prompt to create its default collection; "; the keyring said: ..." follows
// where the keyring gave an error.
inline constexpr const char* kKeyringCreateCancelled =
    "the prompt to create a keyring was cancelled";

// Blob: one byte naming the store, the nonce, then the sealed data.
enum class BlobStore : uint8_t { SecretService = 1, File = 2 };

// Wraps and unwraps with the key of one store, creating it on first protect.
std::unique_ptr<KeyProtector> make_wrapping_protector(BlobStore tag,
                                                      std::unique_ptr<WrappingKeyStore> store);

std::unique_ptr<WrappingKeyStore> make_secret_service_store();
std::unique_ptr<WrappingKeyStore> make_file_store(std::filesystem::path file);

}  // namespace corvane
