// The wrapping key in the Secret Service through libsecret (libsecret-1),
// stored in the default collection as 64 hex digits.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <atomic>

#include "db/database_key.hpp"
#include "db/keyring_wait.hpp"
#include "db/wrapping.hpp"

namespace corvane {

namespace {

const SecretSchema kSchema = {
    "com.halvorn.corvane.desktop.DatabaseKeyWrap",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};
constexpr const char* kPurpose = "database-key-wrap";

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The keyring may hold the call on its own prompt: say why nothing shows, once.
KeyringWaitNote waiting_note() {
    return KeyringWaitNote(std::chrono::seconds(1), [] {
        static std::atomic<bool> said{false};
        if (said.exchange(true)) return;
        fmt::print(stderr,
                   "db: waiting for the keyring: answer its prompt to keep the database key "
                   "there, or cancel it to keep the key in a file only this user can read\n");
    });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

class SecretServiceStore : public WrappingKeyStore {
  public:
    Result<std::optional<SecretBytes>> find() override {
        GError* error = nullptr;
        gchar* text = nullptr;
        {
            auto note = waiting_note();
            text = secret_password_lookup_nonpageable_sync(&kSchema, nullptr, &error, "purpose",
                                                           kPurpose, nullptr);
        }
        if (error) {
            if (text) secret_password_free(text);
            return fail(take_error(error));
        }
        if (!text) return std::optional<SecretBytes>{};
        SecretBytes key(kWrappingKeySize);
        bool good = std::char_traits<char>::length(text) == kWrappingKeySize * 2;
        for (size_t i = 0; good && i < kWrappingKeySize; ++i) {
            int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
            good = hi >= 0 && lo >= 0;
            if (good) key.data()[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        secret_password_free(text);
        if (!good) return fail("the wrapping key in the Secret Service is damaged");
        return std::optional<SecretBytes>{std::move(key)};
    }

    Result<void> add(const SecretBytes& key) override {
        SecretText text = hex_lower(key.span());
        GError* error = nullptr;
        auto note = waiting_note();
        gboolean stored = secret_password_store_sync(
            &kSchema, SECRET_COLLECTION_DEFAULT, "Corvane database key protection",
            text.text().c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
        if (!stored || error) return fail(take_error(error));
        return ok();
    }

    std::string name() const override { return kKeyStoreSecretService; }

    std::string missing_text() const override {
        return "the wrapping key is not in the Secret Service (or its keyring stayed locked)";
    }
};

}  // namespace

std::unique_ptr<WrappingKeyStore> make_secret_service_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace corvane
