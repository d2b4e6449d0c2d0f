// The wrapping key in the Secret Service through libsecret (libsecret-1),
// stored in the default collection as 64 hex digits.
// The search and unlock by object path have been unchanged since libsecret 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <atomic>

#include "core/glib_owned.hpp"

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
constexpr const char* kRefused =
    "the keyring that holds the wrapping key stayed locked: its unlock was refused; unlock it "
    "(or answer its prompt) and start Corvane again";

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The keyring may hold the call on its own prompt: say why nothing shows, once each.
KeyringWaitNote waiting_note(std::atomic<bool>& said, const char* text) {
    return KeyringWaitNote(std::chrono::seconds(1), [&said, text] {
        if (!said.exchange(true)) fmt::print(stderr, "db: waiting for the keyring: {}\n", text);
    });
}

std::atomic<bool> said_create{false};
std::atomic<bool> said_unlock{false};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

using ServicePtr = GObjectPtr<SecretService>;
using ValuePtr = Owned<SecretValue, secret_value_unref>;
using PathsPtr = Owned<gchar*, g_strfreev>;

Result<SecretBytes> key_of(const SecretValue& value) {
    gsize length = 0;
    const gchar* text = secret_value_get(const_cast<SecretValue*>(&value), &length);
    SecretBytes key(kWrappingKeySize);
    bool good = length == kWrappingKeySize * 2;
    for (size_t i = 0; good && i < kWrappingKeySize; ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        good = hi >= 0 && lo >= 0;
        if (good) key.data()[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!good) return fail("the wrapping key in the Secret Service is damaged");
    return key;
}

class SecretServiceStore : public WrappingKeyStore {
  public:
    // A plain lookup skips an item in a locked keyring; the search sees it and
    // the store asks the Secret Service to unlock it, which shows the
    // desktop's own unlock prompt and waits for the user.
    Result<std::optional<SecretBytes>> find() override {
        GError* error = nullptr;
        ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
        if (!service) return fail(take_error(error));
        GHashTable* attributes = secret_attributes_build(&kSchema, "purpose", kPurpose, nullptr);
        gchar** unlocked_raw = nullptr;
        gchar** locked_raw = nullptr;
        secret_service_search_for_dbus_paths_sync(service.get(), &kSchema, attributes, nullptr,
                                                  &unlocked_raw, &locked_raw, &error);
        g_hash_table_unref(attributes);
        PathsPtr unlocked(unlocked_raw), locked(locked_raw);
        if (error) return fail(take_error(error));
        const gchar* path = unlocked && unlocked.get()[0] ? unlocked.get()[0] : nullptr;
        PathsPtr now_unlocked;
        if (!path) {
            if (!locked || !locked.get()[0]) return std::optional<SecretBytes>{};
            gchar** raw = nullptr;
            {
                auto note = waiting_note(
                    said_unlock,
                    "the keyring that holds the database key is locked; answer its unlock "
                    "prompt to go on");
                secret_service_unlock_dbus_paths_sync(
                    service.get(), const_cast<const gchar**>(locked.get()), nullptr, &raw, &error);
            }
            now_unlocked.reset(raw);
            if (error)
                return fail(fmt::format("unlocking the keyring failed: {}", take_error(error)));
            if (!now_unlocked || !now_unlocked.get()[0]) return fail(kRefused);
            path = now_unlocked.get()[0];
        }
        ValuePtr value(
            secret_service_get_secret_for_dbus_path_sync(service.get(), path, nullptr, &error));
        if (error) return fail(take_error(error));
        if (!value) return fail("the wrapping key in the Secret Service is damaged");
        auto key = key_of(*value);
        if (!key) return std::move(key).take_error();
        return std::optional<SecretBytes>{std::move(*key)};
    }

    Result<void> add(const SecretBytes& key) override {
        SecretText text = hex_lower(key.span());
        auto note = waiting_note(said_create,
                                 "answer its prompt to keep the database key there, or cancel "
                                 "it to keep the key in a file only this user can read");
        GError* error = nullptr;
        // Into the default collection: where the keyring has none yet (a new
        // user's first session: its alias names a "login" that was never
        // made), libsecret asks the keyring to create it, which shows the
        // keyring's own prompt for the new keyring's password.
        gboolean stored = secret_password_store_sync(
            &kSchema, SECRET_COLLECTION_DEFAULT, "Corvane database key protection",
            text.text().c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
        if (stored && !error) return ok();
        const bool said = error != nullptr;
        std::string why = take_error(error);
        // Still no default collection: that prompt was cancelled, the keyring
        // could not show it, or it failed to make the keyring after it; its
        // own error goes along.
        if (!default_collection_exists())
            return fail(said ? fmt::format("{}; the keyring said: {}", kKeyringCreateCancelled, why)
                             : std::string(kKeyringCreateCancelled));
        return fail(why);
    }

    std::string name() const override { return kKeyStoreSecretService; }

    std::string missing_text() const override {
        return "the wrapping key is not in the Secret Service";
    }

  private:
    static bool default_collection_exists() {
        ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr));
        if (!service) return false;
        GObjectPtr<SecretCollection> found(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr));
        return found != nullptr;
    }
};

}  // namespace

std::unique_ptr<WrappingKeyStore> make_secret_service_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace corvane
