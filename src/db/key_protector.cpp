/*
 * Wraps the database key with XChaCha20-Poly1305 under a per-user wrapping key, kept either in the
 * Secret Service or in a user-only file. WrappingProtector does the sealing against any
 * WrappingKeyStore and creates the key on first protect; FileStore is the file-backed store.
 * PlatformProtector holds one WrappingProtector per store. Its protect tries the Secret Service
 * first and falls back to the file with a note on standard error, while its unprotect picks the
 * store from the blob's first byte. It records in store_ which store it last used, and key_store
 * reports it.
 */
#include "db/key_protector.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>

#include "core/os_error.hpp"
#include "db/database_key.hpp"
#include "db/wrapping.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr const char* kNotOurs = "the data is not a database key wrapped by this program";

class WrappingProtector : public KeyProtector {
  public:
    WrappingProtector(BlobStore tag, std::unique_ptr<WrappingKeyStore> store)
        : tag_(tag), store_(std::move(store)) {}

    Result<Bytes> protect(std::span<const uint8_t> data) override {
        if (sodium_init() < 0) return fail("libsodium could not start");
        auto key = find_or_create();
        if (!key) return std::move(key).take_error();
        // Blob layout: one store-tag byte, the nonce, then the ciphertext and authentication tag.
        // The tag byte is also passed as associated data, so a blob relabelled for the other store
        // fails to open. For 32 bytes of data the blob is 1 + 24 + 32 + 16 = 73 bytes.
        const uint8_t ad = static_cast<uint8_t>(tag_);
        Bytes blob(1 + kNonceSize + data.size() + kTagSize);
        blob[0] = ad;
        randombytes_buf(blob.data() + 1, kNonceSize);
        unsigned long long sealed = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 1 + kNonceSize, &sealed,
                                                   data.data(), data.size(), &ad, 1, nullptr,
                                                   blob.data() + 1, key->data());
        blob.resize(1 + kNonceSize + sealed);
        return blob;
    }

    Result<SecretBytes> unprotect(std::span<const uint8_t> blob) override {
        if (sodium_init() < 0) return fail("libsodium could not start");
        // A blob shorter than a tag byte, a nonce and an authentication tag, or one labelled for
        // the other store, is rejected before any key is looked up; the length check also keeps
        // sealed_size - kTagSize from going below zero.
        if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != static_cast<uint8_t>(tag_))
            return fail(kNotOurs);
        auto found = store_->find();
        if (!found) return std::move(found).take_error();
        // Unlike protect, unwrapping never creates a key: a missing one is reported with the
        // store's own text.
        if (!found->has_value()) return fail(store_->missing_text());
        const SecretBytes& key = **found;
        const uint8_t ad = blob[0];
        const uint8_t* nonce = blob.data() + 1;
        const uint8_t* sealed = nonce + kNonceSize;
        const size_t sealed_size = blob.size() - 1 - kNonceSize;
        SecretBytes out(sealed_size - kTagSize);
        unsigned long long opened = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &opened, nullptr, sealed,
                                                       sealed_size, &ad, 1, nonce,
                                                       key.data()) != 0) {
            return fail("the data does not open with this user's wrapping key, or is damaged");
        }
        return out;
    }

    std::string key_store() const override { return store_->name(); }

  private:
    Result<SecretBytes> find_or_create() {
        auto found = store_->find();
        if (!found) return std::move(found).take_error();
        // An existing key is reused; a new random key is created only when the store has none.
        if (found->has_value()) return std::move(**found);
        SecretBytes key(kWrappingKeySize);
        randombytes_buf(key.data(), key.size());
        CORVANE_TRY_VOID(store_->add(key));
        // Another process may have stored one first: use whichever is stored.
        auto again = store_->find();
        if (!again) return std::move(again).take_error();
        if (!again->has_value()) return fail(store_->missing_text());
        return std::move(**again);
    }

    BlobStore tag_;
    std::unique_ptr<WrappingKeyStore> store_;
};

// The wrapping key in a user-only file.
class FileStore : public WrappingKeyStore {
  public:
    explicit FileStore(fs::path file) : file_(std::move(file)) {}

    Result<std::optional<SecretBytes>> find() override {
        // The "e" mode opens with close-on-exec (a glibc mode flag); a missing file means no key
        // yet, not an error.
        std::FILE* f = std::fopen(file_.c_str(), "rbe");
        if (!f) {
            if (errno == ENOENT) return std::optional<SecretBytes>{};
            return fail(fmt::format("failed to read {}: {}", file_.string(), last_os_error()));
        }
        // Reads one byte more than the key size, so a file with extra bytes yields n = size + 1
        // and is rejected as damaged, just like a short one.
        SecretBytes key(kWrappingKeySize + 1);
        size_t n = std::fread(key.data(), 1, key.size(), f);
        bool bad = std::ferror(f);
        // errno is saved before fclose, which may change it.
        int err = errno;
        std::fclose(f);
        if (bad)
            return fail(fmt::format("failed to read {}: {}", file_.string(), os_error_text(err)));
        if (n != kWrappingKeySize)
            return fail(fmt::format("the wrapping key in {} is damaged", file_.string()));
        SecretBytes exact(std::span<const uint8_t>(key.data(), kWrappingKeySize));
        return std::optional<SecretBytes>{std::move(exact)};
    }

    Result<void> add(const SecretBytes& key) override {
        auto written = write_new_file(file_, key.span(), 0600);
        // EEXIST: another process stored one first; find() picks it up.
        if (!written && written.error() != os_error_text(EEXIST))
            return fail(fmt::format("failed to write {}: {}", file_.string(), written.error()));
        return ok();
    }

    std::string name() const override { return kKeyStoreFile; }

    std::string missing_text() const override {
        return fmt::format("the wrapping key file {} does not exist", file_.string());
    }

  private:
    fs::path file_;
};

// The Secret Service when it answers, else the file; blobs say which one
// wrapped them, so a key wrapped by one is never sent to the other.
class PlatformProtector : public KeyProtector {
  public:
    explicit PlatformProtector(fs::path wrap_file)
        : wrap_file_(wrap_file),
          secret_(make_wrapping_protector(BlobStore::SecretService, make_secret_service_store())),
          file_(make_wrapping_protector(BlobStore::File, make_file_store(std::move(wrap_file)))) {}

    Result<Bytes> protect(std::span<const uint8_t> data) override {
        // A service that answers but cannot keep the key (its prompt refused or
        // impossible) is no better than none; the note says which it was.
        std::string why;
        std::string keyring_said;
        // The probe uses a fresh Secret Service store: any answer from find, even "no key stored",
        // counts as the service being there; only a failed call goes straight to the file.
        auto probe = make_secret_service_store()->find();
        if (probe) {
            auto blob = secret_->protect(data);
            if (blob) {
                store_ = kKeyStoreSecretService;
                return blob;
            }
            const std::string_view error = blob.error();
            // A cancelled keyring creation has its prefix stripped, and the rest of the message is
            // appended to the note after the file path; other failures are shown whole inside the
            // note.
            if (error.starts_with(kKeyringCreateCancelled)) {
                why =
                    "db: the keyring's prompt to create a keyring for the database key was "
                    "cancelled or could not be shown";
                keyring_said = error.substr(std::string_view(kKeyringCreateCancelled).size());
            } else {
                why = fmt::format("db: the Secret Service could not keep the database key ({})",
                                  error);
            }
        } else {
            why =
                fmt::format("db: no Secret Service answers on the session bus ({})", probe.error());
        }
        fmt::print(stderr,
                   "{}; the database key is wrapped with a key kept in {}, readable by this user "
                   "only{}\n",
                   why, wrap_file_.string(), keyring_said);
        // store_ is set before the file protect runs, so it says file even if that protect fails.
        store_ = kKeyStoreFile;
        return file_->protect(data);
    }

    Result<SecretBytes> unprotect(std::span<const uint8_t> blob) override {
        if (blob.empty()) return fail(kNotOurs);
        // The first byte is the tag WrappingProtector wrote; store_ is set to the matching store
        // before unwrapping, and any other byte falls through to the not-ours failure.
        switch (static_cast<BlobStore>(blob[0])) {
            case BlobStore::SecretService:
                store_ = kKeyStoreSecretService;
                return secret_->unprotect(blob);
            case BlobStore::File:
                store_ = kKeyStoreFile;
                return file_->unprotect(blob);
        }
        return fail(kNotOurs);
    }

    std::string key_store() const override { return store_; }

  private:
    fs::path wrap_file_;
    std::unique_ptr<KeyProtector> secret_;
    std::unique_ptr<KeyProtector> file_;
    // Before any protect or unprotect, key_store reports the Secret Service.
    std::string store_ = kKeyStoreSecretService;
};

}  // namespace

std::unique_ptr<KeyProtector> make_wrapping_protector(BlobStore tag,
                                                      std::unique_ptr<WrappingKeyStore> store) {
    return std::make_unique<WrappingProtector>(tag, std::move(store));
}

std::unique_ptr<WrappingKeyStore> make_file_store(fs::path file) {
    return std::make_unique<FileStore>(std::move(file));
}

std::unique_ptr<KeyProtector> make_secret_service_protector() {
    return make_wrapping_protector(BlobStore::SecretService, make_secret_service_store());
}

std::unique_ptr<KeyProtector> make_file_protector(fs::path wrapping_key_file) {
    return make_wrapping_protector(BlobStore::File, make_file_store(std::move(wrapping_key_file)));
}

std::unique_ptr<KeyProtector> make_platform_key_protector(const fs::path& app_local_data) {
    return std::make_unique<PlatformProtector>(app_local_data / "key.wrap");
}

}  // namespace corvane
