// Runs inside with_bus.sh --keyring. Before anything else talks to the
// keyring, its daemon is replaced by one with no keyrings at all (a new
// user's first session: no login collection behind the "default" alias) that
// shows its prompts on gcr's mock prompter, so a test answers the prompt to
// create a keyring as a person would.
#define GCR_API_SUBJECT_TO_CHANGE
#define SECRET_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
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

class EmptyKeyring : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* bus = std::getenv("CORVANE_PRIVATE_BUS");
        if (!bus || std::string(bus) != "keyring") return;
        const std::string before = secrets_owner();
        // The daemon keeps its keyrings here: a folder with none.
        ::setenv("XDG_DATA_HOME", (keyrings.path() / "data").c_str(), 1);
        ::setenv("GNOME_KEYRING_TEST_PROMPTER", gcr_mock_prompter_start(), 1);
        if (std::system("gnome-keyring-daemon --replace --components=secrets >/dev/null") != 0)
            return;
        // Ready once the new daemon owns the secrets name.
        ready = test::eventually([&] {
            const std::string now = secrets_owner();
            return !now.empty() && now != before;
        });
    }
    TempDir keyrings;
    static inline bool ready = false;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EmptyKeyring);

class NoDefaultCollection : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!EmptyKeyring::ready) GTEST_SKIP() << "needs with_bus.sh --keyring";
        ASSERT_EQ(default_collection(), nullptr) << "a default collection is already there";
    }

    // Each test starts from a keyring without a default collection.
    void TearDown() override {
        if (!EmptyKeyring::ready) return;
        if (SecretCollection* made = default_collection()) {
            EXPECT_TRUE(secret_collection_delete_sync(made, nullptr, nullptr));
            g_object_unref(made);
        }
    }

    static SecretCollection* default_collection() {
        SecretService* service =
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
        if (!service) return nullptr;
        SecretCollection* found = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
        g_object_unref(service);
        return found;
    }

    TempDir dir;
};

TEST_F(NoDefaultCollection, ACancelledPromptKeepsTheKeyInTheFileSayingSo) {
    gcr_mock_prompter_expect_password_cancel();
    testing::internal::CaptureStderr();
    auto opened = open_state_store(dir.path());
    const std::string notes = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "no prompt was shown";
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->key_store, "file");
    EXPECT_NE(
        notes.find(
            "db: the keyring's prompt to create a keyring for the database key was "
            "cancelled or could not be shown; the database key is wrapped with a key kept in "),
        std::string::npos)
        << notes;
    EXPECT_EQ(file_mode(dir.path() / "key.wrap"), 0600u);
    ASSERT_TRUE(kv_set(*opened->store, "k", "v"));
    auto again = open_state_store(dir.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->key_store, "file");
    EXPECT_EQ(again->pairs, (KvMap{{"k", "v"}}));
}

TEST_F(NoDefaultCollection, AStartAsksToCreateAKeyringAndKeepsTheKeyThere) {
    gcr_mock_prompter_expect_password_ok("new keyring password", nullptr);
    testing::internal::CaptureStderr();
    auto opened = open_state_store(dir.path());
    const std::string notes = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "no prompt was shown";
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->key_store, "secret-service");
    EXPECT_EQ(notes.find("readable by this user only"), std::string::npos) << notes;
    EXPECT_FALSE(fs::exists(dir.path() / "key.wrap"));
    SecretCollection* made = default_collection();
    ASSERT_NE(made, nullptr) << "no default collection was created";
    g_object_unref(made);
    ASSERT_TRUE(kv_set(*opened->store, "k", "v"));
    auto again = open_state_store(dir.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->key_store, "secret-service");
    EXPECT_EQ(again->pairs, (KvMap{{"k", "v"}}));
}

}  // namespace
}  // namespace corvane
