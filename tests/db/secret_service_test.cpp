// Runs inside with_bus.sh: a private session bus with an unlocked keyring
// (--keyring), or with no usable keyring (--keyring-bare).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "db/database_key.hpp"
#include "db/state_store.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace test;

bool bus_is(const char* mode) {
    const char* m = std::getenv("CORVANE_PRIVATE_BUS");
    return m && std::string(m) == mode;
}

class SecretService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!bus_is("keyring")) GTEST_SKIP() << "needs with_bus.sh --keyring";
    }
    TempDir dir;
};

class BareSessionBus : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!bus_is("bare")) GTEST_SKIP() << "needs with_bus.sh --keyring-bare";
    }
    TempDir dir;
};

// The keyring starts without a collection and cannot show its prompt to
// create one (no display): that is a prompt not answered, and the file keeps the key.
TEST_F(BareSessionBus, AServiceThatCannotKeepTheKeyMeansTheFile) {
    testing::internal::CaptureStderr();
    auto opened = open_state_store(dir.path());
    const std::string note = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->key_store, "file");
    EXPECT_NE(note.find("db: the keyring's prompt to create a keyring for the database key was "
                        "cancelled or could not be shown; "),
              std::string::npos)
        << note;
    // The keyring's own error goes along, not only our guess at it.
    const std::string said = "readable by this user only; the keyring said: ";
    const size_t at = note.find(said);
    ASSERT_NE(at, std::string::npos) << note;
    EXPECT_NE(note[at + said.size()], '\n') << note;
    EXPECT_EQ(file_mode(dir.path() / "key.wrap"), 0600u);
    ASSERT_TRUE(kv_set(*opened->store, "k", "v"));
    opened = open_state_store(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->pairs, (KvMap{{"k", "v"}}));
    EXPECT_EQ(opened->key_store, "file");
}

TEST_F(SecretService, TheKeyIsWrappedWithAKeyKeptInTheKeyring) {
    auto protector = make_platform_key_protector(dir.path());
    testing::internal::CaptureStderr();
    auto key = load_database_key(dir.path(), *protector);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no fallback note";
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(protector->key_store(), "secret-service");
    EXPECT_FALSE(fs::exists(dir.path() / "key.wrap"));

    // A later start, with a protector of its own, unwraps the same key and
    // opens what the first one made.
    auto opened = open_state_store(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->key_store, "secret-service");
    ASSERT_TRUE(kv_set(*opened->store, "k", "v"));
    auto again = load_database_key(dir.path(), *make_secret_service_protector());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(std::equal(again->span().begin(), again->span().end(), key->span().begin(),
                           key->span().end()));

    // The file protector cannot open a blob the keyring wrapped.
    auto by_file = load_database_key(dir.path(), *make_file_protector(dir.path() / "key.wrap"));
    EXPECT_EQ(by_file.error(),
              "unprotecting the database key failed: the data is not a database key wrapped by "
              "this program");
}

TEST_F(SecretService, WithoutItsWrappingKeyTheStoredKeyStopsStartUp) {
    ASSERT_TRUE(open_state_store(dir.path()));
    const std::string stored = read_file(dir.path() / "key.dpapi");

    const SecretSchema schema = {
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
    ASSERT_TRUE(secret_password_clear_sync(&schema, nullptr, nullptr, "purpose",
                                           "database-key-wrap", nullptr));
    auto opened = open_state_store(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(),
              "unprotecting the database key failed: the wrapping key is not in the Secret "
              "Service");
    EXPECT_EQ(read_file(dir.path() / "key.dpapi"), stored);
}

}  // namespace
}  // namespace corvane
