// A keyring with no default collection, whose prompt to create one is
// answered on gcr's mock prompter (see keyring_support.hpp).

#include <cstdio>
#include <deque>
#include <string>

#include "db/state_store.hpp"
#include "keyring_support.hpp"

namespace corvane {
namespace {

using namespace test;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PromptedKeyring(PromptedKeyring::Keyrings::none));

class NoDefaultCollection : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PromptedKeyring::ready) GTEST_SKIP() << "needs with_bus.sh --keyring";
        ASSERT_EQ(default_collection(), nullptr) << "a default collection is already there";
    }

    // Each test starts from a keyring without a default collection.
    void TearDown() override {
        if (!PromptedKeyring::ready) return;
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
    DismissedPrompts dismissed;
    gcr_mock_prompter_expect_password_cancel();
    testing::internal::CaptureStderr();
    auto opened = open_state_store(dir.path());
    const std::string notes = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "no prompt was shown";
    EXPECT_EQ(dismissed.count(), 1) << "the cancelled prompt was not seen to end dismissed";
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
    // gnome-keyring itself now and then (about one answer in 250) fails to
    // take over the password its prompt was given ("Cannot import an invalid
    // key" in its log) and ends the prompt dismissed, as if cancelled: that
    // start is the test above, so it is made again in a new folder. Only a
    // prompt the keyring ended dismissed is made again, at most twice.
    DismissedPrompts dismissed;
    std::deque<TempDir> again_in;
    fs::path folder = dir.path();
    Result<StateStore> opened = fail("not opened");
    std::string notes;
    for (int start = 0; start < 3; ++start) {
        if (start > 0) folder = again_in.emplace_back().path();
        const int before = dismissed.count();
        gcr_mock_prompter_expect_password_ok("new keyring password", nullptr);
        testing::internal::CaptureStderr();
        opened = open_state_store(folder);
        notes = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(gcr_mock_prompter_is_expecting()) << "no prompt was shown";
        if (dismissed.count() == before) break;
        std::fprintf(stderr, "the keyring dismissed an answered prompt: %s", notes.c_str());
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->key_store, "secret-service");
    EXPECT_EQ(notes.find("readable by this user only"), std::string::npos) << notes;
    EXPECT_FALSE(fs::exists(folder / "key.wrap"));
    SecretCollection* made = default_collection();
    ASSERT_NE(made, nullptr) << "no default collection was created";
    g_object_unref(made);
    ASSERT_TRUE(kv_set(*opened->store, "k", "v"));
    auto again = open_state_store(folder);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->key_store, "secret-service");
    EXPECT_EQ(again->pairs, (KvMap{{"k", "v"}}));
}

}  // namespace
}  // namespace corvane
