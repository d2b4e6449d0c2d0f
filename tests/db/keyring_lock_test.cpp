// Runs inside with_bus.sh --keyring. Before anything else talks to the
// keyring, its daemon is replaced by one that shows its prompts on gcr's mock
// prompter, so a test answers the unlock prompt as a person would.
#define GCR_API_SUBJECT_TO_CHANGE
#define SECRET_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "db/state_store.hpp"
#include "eventually.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace test;

std::string secrets_owner() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return "";
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return "";
    const gchar* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    std::string owner = name;
    g_variant_unref(reply);
    return owner;
}

// The mock prompter, and a keyring daemon (unlocked with "pw") that uses it.
class PromptedKeyring : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* bus = std::getenv("CORVANE_PRIVATE_BUS");
        if (!bus || std::string(bus) != "keyring") return;
        const std::string before = secrets_owner();
        ::setenv("GNOME_KEYRING_TEST_PROMPTER", gcr_mock_prompter_start(), 1);
        std::FILE* daemon =
            ::popen("gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null", "w");
        if (!daemon) return;
        std::fputs("pw", daemon);
        if (::pclose(daemon) != 0) return;
        // Ready once the new daemon owns the secrets name.
        ready = test::eventually([&] {
            const std::string now = secrets_owner();
            return !now.empty() && now != before;
        });
    }
    static inline bool ready = false;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PromptedKeyring);

class LockedKeyring : public ::testing::Test {
  protected:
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

    static void lock_every_collection() {
        SecretService* service = secret_service_get_sync(
            SecretServiceFlags(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
            nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(secret_service_load_collections_sync(service, nullptr, nullptr));
        GList* collections = secret_service_get_collections(service);
        GList* locked = nullptr;
        secret_service_lock_sync(service, collections, nullptr, &locked, nullptr);
        EXPECT_NE(locked, nullptr) << "nothing was locked";
        g_list_free_full(locked, g_object_unref);
        g_list_free_full(collections, g_object_unref);
        g_object_unref(service);
    }

    TempDir dir;
    std::string stored;
};

TEST_F(LockedKeyring, AStartAsksToUnlockItAndGoesOnOnceUnlocked) {
    gcr_mock_prompter_expect_password_ok("pw", nullptr);
    testing::internal::CaptureStderr();
    auto opened = open_state_store(dir.path());
    const std::string notes = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "no unlock prompt was shown";
    EXPECT_EQ(opened->key_store, "secret-service");
    EXPECT_EQ(opened->pairs, (KvMap{{"k", "v"}}));
    EXPECT_EQ(notes.find("readable by this user only"), std::string::npos) << notes;
}

TEST_F(LockedKeyring, ARefusedUnlockStopsStartUpSayingSo) {
    gcr_mock_prompter_expect_password_cancel();
    auto opened = open_state_store(dir.path());
    EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "no unlock prompt was shown";
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              "unprotecting the database key failed: the keyring that holds the wrapping key "
              "stayed locked: its unlock was refused; unlock it (or answer its prompt) and start "
              "Corvane again");
    EXPECT_EQ(read_file(dir.path() / "key.dpapi"), stored);
    EXPECT_FALSE(fs::exists(dir.path() / "key.wrap")) << "no fallback to the file";
}

}  // namespace
}  // namespace corvane
