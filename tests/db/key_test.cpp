/*
 * Tests the database key's life on disk. The first start draws a key, has a protector wrap it, and
 * writes the wrapped blob owner-only. Each later start unwraps the same bytes without rewriting
 * the file. Bad, wrongly sized, unreadable or unwritable key files stop the start with the
 * expected text and leave the file as it was. The file protector's blobs, the fallback from the
 * Secret Service to the file when no session bus answers, and the keyring wait note are checked
 * alongside.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "db/database_key.hpp"
#include "db/fake_key_protector.hpp"
#include "db/keyring_wait.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace test;

// Copies the secret bytes into a string, so they can be compared and searched for inside the
// stored file.
std::string as_text(const SecretBytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(DatabaseKey, MissingFileIsCreatedAndReadBackByTheNextStart) {
    TempDir dir;
    // The double and the real user-only file protector behave alike here.
    FakeKeyProtector fake;
    auto file = make_file_protector(dir.path() / "key.wrap");
    // Both protectors share one folder. The key file is removed at the top of each pass, so each
    // protector draws and wraps a key of its own.
    for (KeyProtector* protector : {static_cast<KeyProtector*>(&fake), file.get()}) {
        SCOPED_TRACE(protector->key_store());
        fs::remove(dir.path() / kKeyFileName);
        auto first = load_database_key(dir.path(), *protector);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->size(), kDatabaseKeySize);
        const std::string stored = read_file(dir.path() / kKeyFileName);
        EXPECT_EQ(stored.find(as_text(*first)), std::string::npos) << "never in the clear";
        EXPECT_EQ(file_mode(dir.path() / kKeyFileName), 0600u);
        // The key is written first under key.dpapi.part, as the write-failure test shows; no such
        // file may remain after success.
        EXPECT_FALSE(fs::exists(dir.path() / "key.dpapi.part"));

        auto second = load_database_key(dir.path(), *protector);
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(as_text(*second), as_text(*first));
        EXPECT_EQ(read_file(dir.path() / kKeyFileName), stored) << "the file is never rewritten";
    }
    // The file protector's own wrapping key is checked to be owner-only too, once both passes are
    // done.
    EXPECT_EQ(file_mode(dir.path() / "key.wrap"), 0600u);
    // Only one wrap for the fake: its second load unwrapped the stored blob instead of drawing
    // again.
    EXPECT_EQ(fake.protect_calls, 1);
}

TEST(DatabaseKey, BadFilesStopWithTheirTextAndStayUntouched) {
    TempDir dir;
    const fs::path path = dir.path() / kKeyFileName;
    FakeKeyProtector fake;
    auto file = make_file_protector(dir.path() / "key.wrap");
    // Builds a blob the fake really wraps, holding n bytes each of value 7. It unwraps cleanly, so
    // only the size check can reject it.
    auto wrapped = [&](size_t n) {
        auto blob = fake.protect(Bytes(n, 7));
        return std::string(blob->begin(), blob->end());
    };
    struct Case {
        const char* what;
        std::string contents;
        KeyProtector* protector;
        std::string want;
    };
    const Case cases[] = {
        {"empty file", "", file.get(),
         "unprotecting the database key failed: the data is not a database key wrapped by this "
         "program"},
        {"empty file, double", "", &fake,
         "unprotecting the database key failed: not a blob of the fake protector"},
        {"16 bytes", wrapped(16), &fake, "the stored database key is 16 bytes, expected 32"},
        {"64 bytes", wrapped(64), &fake, "the stored database key is 64 bytes, expected 32"},
        {"0 bytes", wrapped(0), &fake, "the stored database key is 0 bytes, expected 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.contents);
        const int protects = fake.protect_calls;
        // Two loads per case: the first failure must change nothing that would make the second one
        // differ.
        for (int start = 0; start < 2; ++start) {
            auto key = load_database_key(dir.path(), *c.protector);
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), c.want);
        }
        // The bad file is left byte for byte as it was, and no fresh key is drawn to replace it.
        EXPECT_EQ(read_file(path), c.contents);
        EXPECT_EQ(fake.protect_calls, protects) << "no new key is drawn";
    }

    // The protector's failure text is appended after the fixed prefix.
    fake.fail_unprotect = "the keyring is locked";
    auto key = load_database_key(dir.path(), fake);
    EXPECT_EQ(key.error(), "unprotecting the database key failed: the keyring is locked");

    fs::remove(path);
    // A directory where the key file should be makes the read fail. The message names the key path
    // and carries the OS text.
    fs::create_directory(path);
    key = load_database_key(dir.path(), fake);
    EXPECT_EQ(key.error(), "failed to read " + path.string() + ": Is a directory (os error 21)");
}

TEST(DatabaseKey, AFailedWriteLeavesNoKeyFileAndTheNextStartDrawsAnew) {
    TempDir dir;
    const fs::path path = dir.path() / kKeyFileName;
    FakeKeyProtector fake;
    // A failed wrap writes nothing, so no key file exists afterwards.
    fake.fail_protect = "no keyring";
    auto key = load_database_key(dir.path(), fake);
    EXPECT_EQ(key.error(), "protecting the database key failed: no keyring");
    EXPECT_FALSE(fs::exists(path));

    // Something in the way of the ".part" file makes the write fail.
    fake.fail_protect.reset();
    // A directory at the temporary name blocks the write. The error still names the final key
    // path, not the temporary one.
    fs::create_directory(dir.path() / "key.dpapi.part");
    key = load_database_key(dir.path(), fake);
    EXPECT_EQ(key.error(), "failed to write " + path.string() + ": File exists (os error 17)");
    EXPECT_FALSE(fs::exists(path));

    // Once the obstacle is gone, the next start draws a new key and writes the file.
    fs::remove(dir.path() / "key.dpapi.part");
    key = load_database_key(dir.path(), fake);
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(fs::exists(path));
}

// write_new_file never overwrites an existing target. A stale ".part" beside it is also gone after
// the refused write, while the target keeps its one byte.
TEST(DatabaseKey, NewFilesNeverReplaceOneInPlace) {
    TempDir dir;
    const fs::path path = dir.path() / "f";
    const Bytes one{1}, two{2, 2};
    ASSERT_TRUE(write_new_file(path, one));
    write_file(dir.path() / "f.part", "stale");
    auto again = write_new_file(path, two);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file(path), "\x01");
    EXPECT_FALSE(fs::exists(dir.path() / "f.part"));
}

TEST(DatabaseKey, KeyTextIsTwoLowercaseDigitsPerByte) {
    Bytes key(32);
    std::string want;
    for (size_t i = 0; i < key.size(); ++i) {
        // Byte i holds i * 9, so the first four bytes are 0, 9, 18 and 27, which print as
        // "0009121b".
        key[i] = static_cast<uint8_t>(i * 9);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", key[i]);
        want += two;
    }
    EXPECT_EQ(want.substr(0, 8), "0009121b");
    EXPECT_EQ(hex_lower(key).view(), want);
    EXPECT_EQ(hex_lower(Bytes{0xab, 0x0f}).view(), "ab0f");
}

TEST(KeyProtectors, BlobsOpenOnlyWithTheirOwnStoreAndKey) {
    TempDir dir;
    auto a = make_file_protector(dir.path() / "a.wrap");
    auto b = make_file_protector(dir.path() / "b.wrap");
    const Bytes secret(32, 0x42);
    auto blob = a->protect(secret);
    ASSERT_TRUE(blob) << blob.error();
    auto back = a->unprotect(*blob);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::equal(back->span().begin(), back->span().end(), secret.begin()));

    // b has no wrapping key file yet, so it fails before trying to open the blob.
    EXPECT_EQ(b->unprotect(*blob).error(),
              "the wrapping key file " + (dir.path() / "b.wrap").string() + " does not exist");
    // Once b has a wrapping key of its own, a's blob still does not open with it.
    ASSERT_TRUE(b->protect(secret));
    EXPECT_EQ(b->unprotect(*blob).error(),
              "the data does not open with this user's wrapping key, or is damaged");
    Bytes damaged = *blob;
    // Flipping one bit of the last byte must fail like a wrong key.
    damaged.back() ^= 1;
    EXPECT_EQ(a->unprotect(damaged).error(),
              "the data does not open with this user's wrapping key, or is damaged");
    // A blob wrapped through the Secret Service is not sent to the file.
    Bytes other_store = *blob;
    // Changing only the first byte gives the "not wrapped by this program" text instead of the
    // damage text. This shows the protector checks that byte before trying to open the blob.
    other_store[0] = 1;
    EXPECT_EQ(a->unprotect(other_store).error(),
              "the data is not a database key wrapped by this program");
}

TEST(KeyProtectors, WithoutASessionBusThePlatformFallsBackToTheFile) {
    TempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(),
             1);
    auto protector = make_platform_key_protector(dir.path());
    testing::internal::CaptureStderr();
    auto key = load_database_key(dir.path(), *protector);
    const std::string note = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(protector->key_store(), "file");
    EXPECT_NE(note.find("db: no Secret Service answers on the session bus"), std::string::npos)
        << note;
    EXPECT_EQ(file_mode(dir.path() / "key.wrap"), 0600u);

    // A second protector made the same way also falls back to the file and unwraps the same key.
    auto next = make_platform_key_protector(dir.path());
    auto again = load_database_key(dir.path(), *next);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(as_text(*again), as_text(*key));
    EXPECT_EQ(next->key_store(), "file");
}

// The note shows only when the keyring keeps the caller past the delay.
TEST(KeyringWaitNote, SpeaksOnlyWhenTheWaitOutlastsItsDelay) {
    // The counter is atomic, and the slow case waits on a promise, because the callback is not
    // assumed to run on this thread.
    std::atomic<int> said{0};
    {
        // With a one-hour delay, the note is destroyed long before it is due and never speaks.
        KeyringWaitNote quick(std::chrono::hours(1), [&] { ++said; });
    }
    EXPECT_EQ(said, 0);
    std::promise<void> spoken;
    {
        // With zero delay, the scope waits until the callback has run, so the check that follows
        // sees exactly one call.
        KeyringWaitNote slow(std::chrono::milliseconds(0), [&] {
            ++said;
            spoken.set_value();
        });
        spoken.get_future().wait();  // still waiting on the keyring
    }
    EXPECT_EQ(said, 1);
}

}  // namespace
}  // namespace corvane
