// A locked keyring, with its unlock prompt answered on gcr's mock prompter
// (see keyring_support.hpp).

#include <string>

#include "db/state_store.hpp"
#include "keyring_support.hpp"

namespace corvane {
namespace {

using namespace test;

// The daemon for these tests holds a login keyring unlocked with "pw".
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new PromptedKeyring(PromptedKeyring::Keyrings::unlocked_login));

class LockedKeyring : public ::testing::Test {
  protected:
    // Each test starts from a keyring-held key with one stored pair, with every collection then
    // locked. The key file's bytes are kept in stored so a refused start can be checked against
    // them.
    void SetUp() override {
        if (!PromptedKeyring::ready) GTEST_SKIP() << "needs with_bus.sh --keyring";
        auto first = open_state_store(dir.path());
        ASSERT_TRUE(first) << first.error();
        ASSERT_EQ(first->key_store, "secret-service");
        ASSERT_TRUE(kv_set(*first->store, "k", "v"));
        stored = read_file(dir.path() / "key.dpapi");
        lock_every_collection();
    }

    // A refused unlock leaves the keyring locked: the next test starts unlocked.
    void TearDown() override {
        // Finds the items marked purpose=database-key-wrap. If any are still locked, it answers
        // the unlock prompt with "pw", so a refusal in one test does not reach the next.
        if (!PromptedKeyring::ready) return;
        SecretService* service =
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("purpose"),
                            const_cast<char*>("database-key-wrap"));
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        secret_service_search_for_dbus_paths_sync(service, nullptr, attributes, nullptr, &unlocked,
                                                  &locked, nullptr);
        // The locked array is NULL-terminated, so a first entry means at least one item is still
        // locked.
        if (locked && locked[0]) {
            gcr_mock_prompter_expect_password_ok("pw", nullptr);
            gchar** now = nullptr;
            secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(locked),
                                                  nullptr, &now, nullptr);
            EXPECT_TRUE(now && now[0]) << "the keyring stayed locked after the test";
            g_strfreev(now);
        }
        g_strfreev(unlocked);
        g_strfreev(locked);
        g_hash_table_unref(attributes);
        g_object_unref(service);
    }

    // Locks every collection, the login one included. The explicit load makes sure get_collections
    // returns the full list to lock.
    static void lock_every_collection() {
        SecretService* service = secret_service_get_sync(
            SecretServiceFlags(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
            nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(secret_service_load_collections_sync(service, nullptr, nullptr));
        GList* collections = secret_service_get_collections(service);
        GList* locked = nullptr;
        secret_service_lock_sync(service, collections, nullptr, &locked, nullptr);
        // An empty locked list would mean the tests below start against an unlocked keyring.
        EXPECT_NE(locked, nullptr) << "nothing was locked";
        g_list_free_full(locked, g_object_unref);
        g_list_free_full(collections, g_object_unref);
        g_object_unref(service);
    }

    TempDir dir;
    std::string stored;
};

TEST_F(LockedKeyring, AStartAsksToUnlockItAndGoesOnOnceUnlocked) {
    // The prompt is answered as a person would, so the start goes on with the keyring's key.
    gcr_mock_prompter_expect_password_ok("pw", nullptr);
    testing::internal::CaptureStderr();
    auto opened = open_state_store(dir.path());
    const std::string notes = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "no unlock prompt was shown";
    EXPECT_EQ(opened->key_store, "secret-service");
    EXPECT_EQ(opened->pairs, (KvMap{{"k", "v"}}));
    // No note about a file readable by this user only appears, so the start did not fall back to
    // the file.
    EXPECT_EQ(notes.find("readable by this user only"), std::string::npos) << notes;
}

TEST_F(LockedKeyring, ARefusedUnlockStopsStartUpSayingSo) {
    // A cancelled unlock prompt must stop the start with the message checked below.
    gcr_mock_prompter_expect_password_cancel();
    auto opened = open_state_store(dir.path());
    EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "no unlock prompt was shown";
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              "unprotecting the database key failed: the keyring that holds the wrapping key "
              "stayed locked: its unlock was refused; unlock it (or answer its prompt) and start "
              "Corvane again");
    // The wrapped key is left exactly as stored, and no file-held wrapping key is created in its
    // place.
    EXPECT_EQ(read_file(dir.path() / "key.dpapi"), stored);
    EXPECT_FALSE(fs::exists(dir.path() / "key.wrap")) << "no fallback to the file";
}

}  // namespace
}  // namespace corvane
