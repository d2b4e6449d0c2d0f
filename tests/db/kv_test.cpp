#include <gtest/gtest.h>

#include "db/database_key.hpp"
#include "db/fake_key_protector.hpp"
#include "db/state_store.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace test;

class KeyValueStore : public ::testing::Test {
  protected:
    // Throws on failure, so a broken start fails the test with its own text. All starts in one
    // test share the protector, so protect_calls counts across restarts.
    StateStore start() {
        auto opened = open_state_store(dir.path(), protector);
        if (!opened) throw std::runtime_error(opened.error());
        return std::move(opened).value();
    }

    // SQL on the store's own connection, as a file left by an earlier version holds it.
    static Result<void> host_sql(StateStore& s, const std::string& sql) {
        // Runs raw SQL on the store's own connection, bypassing the page's checks, and discards
        // the written answer. Only success or the error is returned.
        return s.store->with_connection([&](Connection& c) {
            WrittenAnswer answer;
            return execute_written(c, sql, json::array(), answer);
        });
    }

    TempDir dir;
    FakeKeyProtector protector;
};

TEST_F(KeyValueStore, StartCreatesTheKeyTheDatabaseAndAnEmptyTable) {
    auto s = start();
    EXPECT_TRUE(s.pairs.empty());
    EXPECT_EQ(s.key_store, "fake");
    EXPECT_TRUE(fs::exists(dir.path() / "key.dpapi"));
    EXPECT_TRUE(fs::exists(dir.path() / "state.db"));
    EXPECT_EQ(kv_all(*s.store)->dump(), "{}");
    EXPECT_EQ(s.manager->folder(), dir.path());
    // Private data: the user's alone, page databases and their journals too.
    ASSERT_TRUE(s.manager->open("notes.db"));
    ASSERT_TRUE(s.manager->execute("notes.db", "CREATE TABLE t (x)", json::array()));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();
}

// Keys are case-sensitive, and the empty key is allowed. Deleting a missing key succeeds.
TEST_F(KeyValueStore, UpsertDeleteAndCase) {
    auto s = start();
    KvStore& kv = *s.store;
    ASSERT_TRUE(kv_set(kv, "theme", "dark"));
    ASSERT_TRUE(kv_set(kv, "theme", "light"));
    ASSERT_TRUE(kv_set(kv, "Theme", "other"));
    ASSERT_TRUE(kv_set(kv, "", ""));
    ASSERT_TRUE(kv_set(kv, "quote", "a\"b\\c\nd<"));
    ASSERT_TRUE(kv_delete(kv, "never stored"));
    // Keys come out in byte order: "" then "Theme", since uppercase sorts before lowercase, then
    // "quote", then "theme".
    EXPECT_EQ(kv_all(kv)->dump(),
              R"({"":"","Theme":"other","quote":"a\"b\\c\nd<","theme":"light"})");
    ASSERT_TRUE(kv_delete(kv, "Theme"));
    auto pairs = load_kv(kv);
    ASSERT_TRUE(pairs) << pairs.error();
    // Four keys were stored, and deleting "Theme" leaves 3.
    EXPECT_EQ(pairs->size(), 3u);
    EXPECT_EQ(pairs->at("theme"), "light");
    EXPECT_EQ(pairs->count("Theme"), 0u);
}

TEST_F(KeyValueStore, PairsSurviveARestart) {
    {
        auto s = start();
        ASSERT_TRUE(kv_set(*s.store, "callsign", "N0CALL-9"));
    }
    auto s = start();
    EXPECT_EQ(s.pairs, (KvMap{{"callsign", "N0CALL-9"}}));
    // Only the first start wrapped a key. The second one unwrapped it.
    EXPECT_EQ(protector.protect_calls, 1) << "the second start unwrapped the stored key";
}

// The page's SQL against the host's own files: every way in is refused, and
// the next start comes up with the pairs it had.
TEST_F(KeyValueStore, ThePageCannotReachTheHostsFilesNorStopTheNextStart) {
    // Each of these is tried against every host name below, and none may run.
    const std::string statements[] = {
        "PRAGMA rekey = 'x'",
        "PRAGMA cipher = 'aes128cbc'",
        "DROP TABLE kv",
        "CREATE TABLE kv (a)",
        "CREATE VIEW kv AS SELECT 'k' AS key, zeroblob(2000000000) AS value",
        "PRAGMA writable_schema = ON",
        "UPDATE sqlite_master SET sql = 'CREATE TABLE kv (a)' WHERE name = 'kv'",
    };
    {
        auto s = start();
        ASSERT_TRUE(kv_set(*s.store, "callsign", "N0CALL-9"));
        // A relative symlink, so it resolves to state.db inside this folder.
        fs::create_symlink("state.db", dir.path() / "alias.db");
        // Hard links: beside it, in a sub-folder, and through a linked folder.
        fs::create_hard_link(dir.path() / "state.db", dir.path() / "hard.db");
        fs::create_directory(dir.path() / "sub");
        fs::create_hard_link(dir.path() / "state.db", dir.path() / "sub" / "hard.db");
        fs::create_directory_symlink("sub", dir.path() / "linked");
        // Includes a case variant, journal names, the key files, names under reserved folders, the
        // lock file, and three hard links to state.db. Each must be refused at open, whether or
        // not a file exists there.
        const std::string host_names[] = {
            "state.db",
            "./state.db",
            "STATE.DB",
            "alias.db",
            "state.db-journal",
            "state.db-wal",
            "key.dpapi",
            "key.dpapi.part",
            "basemaps",
            "update",
            "update/bundles/x.db",
            "sstv/x.db",
            "instance.lock",
            "hard.db",
            "sub/hard.db",
            "linked/hard.db",
        };
        for (const auto& name : host_names) {
            auto r = s.manager->open(name);
            ASSERT_FALSE(r) << name;
            // The refusal names the path joined to the folder, not the bare name.
            EXPECT_EQ(r.error(), "failed to open " + (dir.path() / name).string() +
                                     ": the host keeps its own data under that name; a page "
                                     "database needs a name of its own");
            for (const auto& sql : statements)
                EXPECT_FALSE(s.manager->execute(name, sql, json::array())) << name << ": " << sql;
        }
        // Refusals create nothing: the reserved folders still do not exist.
        EXPECT_FALSE(fs::exists(dir.path() / "basemaps"));
        EXPECT_FALSE(fs::exists(dir.path() / "update"));

        // Nor through a database of its own, whose key stays the host's.
        ASSERT_TRUE(s.manager->open("page.db"));
        ASSERT_TRUE(s.manager->execute("page.db", "CREATE TABLE t (a)", json::array()));
        ASSERT_TRUE(s.manager->execute("page.db", "INSERT INTO t VALUES ('kept')", json::array()));
        // These run on the page's own database but touch attaching, keys, ciphers or storage
        // folders. Each must be refused at prepare time.
        const std::string refused[] = {
            "ATTACH 'state.db' AS host",
            "PRAGMA rekey = 'x'",
            "PRAGMA main.rekey = 'x'",
            "PRAGMA hexrekey = '00'",
            "PRAGMA key = 'x'",
            "PRAGMA hexkey = '00'",
            "PRAGMA Cipher = 'aes128cbc'",
            "PRAGMA cipher_salt = '00'",
            "PRAGMA kdf_iter = 1",
            "PRAGMA legacy = 1",
            "PRAGMA temp_store_directory = '/tmp'",
            "PRAGMA data_store_directory = '/tmp'",
            "SELECT sqlite3mc_config('cipher', 'rc4')",
            "SELECT sqlite3mc_codec_data('cipher_salt')",
        };
        // rfind with position 0 tests that the error starts with the "not authorized" text.
        for (const auto& sql : refused)
            EXPECT_EQ(s.manager->execute("page.db", sql, json::array())
                          .error()
                          .rfind("failed to prepare statement: not authorized", 0),
                      0u)
                << sql;
        EXPECT_TRUE(s.manager->execute("page.db", "PRAGMA user_version = 3", json::array()));
        // Closed before the scope ends, so the restart reopens page.db from disk.
        s.manager->close("page.db");
    }
    auto s = start();
    EXPECT_EQ(s.pairs, (KvMap{{"callsign", "N0CALL-9"}}));
    ASSERT_TRUE(s.manager->open("page.db"));
    auto kept = s.manager->query("page.db", "SELECT a FROM t", json::array());
    ASSERT_TRUE(kept) << kept.error();
    // The row written before the restart reads back, so page.db still opens with the host's key.
    EXPECT_EQ(kept->text, R"([{"a":"kept"}])");
}

// A second process of the user swaps a page database's name for a link to
// state.db after the name's checks, or makes its journal one: SQLite opens
// nothing of the host's, and state.db keeps its bytes.
TEST_F(KeyValueStore, ANameSwappedForALinkToTheHostsFileWhileSqliteOpensItReachesNothing) {
    enum class Link { hard, symbolic };
    enum class When { at_open, as_journal };
    struct Case {
        Link link;
        When when;
    };
    const Case cases[] = {{Link::hard, When::at_open},
                          {Link::symbolic, When::at_open},
                          {Link::hard, When::as_journal},
                          {Link::symbolic, When::as_journal}};
    // Makes at a path either a hard link to state.db or a relative symlink to it.
    auto make_link = [&](Link link, const fs::path& at) {
        if (link == Link::hard)
            fs::create_hard_link(dir.path() / "state.db", at);
        else
            fs::create_symlink("state.db", at);
    };
    {
        auto s = start();
        ASSERT_TRUE(kv_set(*s.store, "callsign", "N0CALL-9"));
        const std::string host_bytes = read_file(dir.path() / "state.db");
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "hard " << (c.link == Link::hard) << ", at open "
                                            << (c.when == When::at_open));
            // Each case starts from a real race.db with the kv table, closed again so the next
            // open goes through the checks.
            ASSERT_TRUE(s.manager->open("race.db"));
            ASSERT_TRUE(s.manager->execute("race.db", "CREATE TABLE IF NOT EXISTS kv (key, value)",
                                           json::array()));
            s.manager->close("race.db");
            const std::string refused =
                "failed to open " + (dir.path() / "race.db").string() +
                ": the host keeps its own data under that name; a page database needs a name "
                "of its own";
            if (c.when == When::at_open) {
                // The hook runs after the name's checks and before SQLite opens the file. It moves
                // the real file aside and puts the link in its place.
                s.manager->set_before_open([&] {
                    make_link(c.link, dir.path() / "swap");
                    fs::rename(dir.path() / "race.db", dir.path() / "race.kept");
                    fs::rename(dir.path() / "swap", dir.path() / "race.db");
                });
                auto opened = s.manager->open("race.db");
                // The hook is cleared at once, so later opens run without the swap.
                s.manager->set_before_open(nullptr);
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error(), refused);
                // The real file is put back for the next case.
                fs::rename(dir.path() / "race.kept", dir.path() / "race.db");
            } else {
                ASSERT_TRUE(s.manager->open("race.db"));
                // The link sits at the journal name before a write that needs a journal.
                make_link(c.link, dir.path() / "race.db-journal");
                auto wrote = s.manager->execute(
                    "race.db", "INSERT OR REPLACE INTO kv VALUES ('from', 'page')", json::array());
                // SQLite itself opens no journal through a symbolic link.
                ASSERT_FALSE(wrote);
                // Only a hard link gets the host refusal text. A symbolic one fails inside SQLite
                // with its own message.
                if (c.link == Link::hard) {
                    EXPECT_EQ(wrote.error(), refused);
                }
                s.manager->close("race.db");
                // The journal link is removed, so the next case starts without it.
                fs::remove(dir.path() / "race.db-journal");
            }
            // Whatever the case, state.db keeps the bytes it had before the loop.
            EXPECT_EQ(read_file(dir.path() / "state.db"), host_bytes);
        }
        // A host file made after the page's open, linked as its journal.
        ASSERT_TRUE(s.manager->open("late.db"));
        ASSERT_TRUE(s.manager->execute("late.db", "CREATE TABLE t (a)", json::array()));
        fs::create_directories(dir.path() / "sstv");
        write_file(dir.path() / "sstv" / "picture.png", "picture");
        // The picture is made after late.db was opened, then hard-linked at its journal name.
        fs::create_hard_link(dir.path() / "sstv" / "picture.png", dir.path() / "late.db-journal");
        // TRUNCATE makes the next write open and reuse the journal file instead of deleting it.
        ASSERT_TRUE(s.manager->execute("late.db", "PRAGMA journal_mode = TRUNCATE", json::array()));
        EXPECT_FALSE(s.manager->execute("late.db", "INSERT INTO t VALUES (1)", json::array()));
        // The refused write left the host file's contents untouched.
        EXPECT_EQ(read_file(dir.path() / "sstv" / "picture.png"), "picture");
        s.manager->close("late.db");

        // The page's own database still opens and writes.
        ASSERT_TRUE(s.manager->open("race.db"));
        EXPECT_TRUE(
            s.manager->execute("race.db", "INSERT INTO kv VALUES ('own', 'row')", json::array()));
    }
    // The restart still loads just the one host pair.
    auto s = start();
    EXPECT_EQ(s.pairs, (KvMap{{"callsign", "N0CALL-9"}}));
}

// A host file that goes after the page's open (a deleted region, a journal
// rolled back at start) leaves its number to the next file made, here the
// page's journal: a rename keeps the number, as the reuse gives it. The
// page's writes go on, and a link to a host file is still refused.
TEST_F(KeyValueStore, ANumberAGoneHostFileLeftToThePagesJournalRefusesNothing) {
    auto s = start();
    const fs::path gone[] = {dir.path() / "basemaps" / "region.pmtiles",
                             dir.path() / "state.db-journal"};
    int round = 0;
    for (const auto& host : gone) {
        SCOPED_TRACE(host.string());
        const std::string name = "page" + std::to_string(round++) + ".db";
        // An empty host file is made under a host name before the page's database opens.
        fs::create_directories(host.parent_path());
        write_file(host, "");
        ASSERT_TRUE(s.manager->open(name));
        ASSERT_TRUE(s.manager->execute(name, "CREATE TABLE t (a)", json::array()));
        // The rename moves the host file into the journal's place with its file number, so the
        // host name no longer exists.
        fs::rename(host, dir.path() / (name + "-journal"));
        // Twenty inserts through that journal must all succeed: a number once held by a host file
        // is not refused on its own.
        for (int i = 0; i < 20; ++i) {
            auto wrote = s.manager->execute(name, "INSERT INTO t VALUES (?1)", json::array({i}));
            ASSERT_TRUE(wrote) << i << ": " << wrote.error();
        }
        auto n = s.manager->query(name, "SELECT count(*) AS n FROM t", json::array());
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(n->text, R"([{"n":20}])");

        // A hard link to state.db now takes the journal's name, and that write must still be
        // refused.
        fs::create_hard_link(dir.path() / "state.db", dir.path() / (name + "-journal"));
        EXPECT_FALSE(s.manager->execute(name, "INSERT INTO t VALUES (0)", json::array()));
        fs::remove(dir.path() / (name + "-journal"));
        s.manager->close(name);
    }
    // The store's own connection was unaffected by the page databases.
    ASSERT_TRUE(kv_set(*s.store, "still", "writable"));
}

// What an earlier version let the page write into the store, read by the host.
TEST_F(KeyValueStore, RowsTheStoreCannotReadAreReportedNotPassedOn) {
    auto s = start();
    ASSERT_TRUE(host_sql(s, "INSERT INTO kv VALUES ('from', 'page')"));
    EXPECT_EQ(load_kv(*s.store)->at("from"), "page");

    // A blob in the value column makes the read fail with the column's type and index.
    ASSERT_TRUE(host_sql(s, "UPDATE kv SET value = x'00' WHERE key = 'from'"));
    EXPECT_EQ(load_kv(*s.store).error(), "Invalid column type Blob at index: 1, name: value");
    // Invalid UTF-8 text fails with its own message, through kv_all too.
    ASSERT_TRUE(host_sql(s, "UPDATE kv SET value = CAST(x'ff' AS TEXT) WHERE key = 'from'"));
    EXPECT_EQ(kv_all(*s.store).error(), "Invalid UTF-8 text at index: 1, name: value");

    // The trigger's abort message is built from invalid UTF-8 bytes, and kv_set must fail with
    // exactly the text expected below.
    ASSERT_TRUE(host_sql(s,
                         "CREATE TRIGGER no BEFORE INSERT ON kv BEGIN "
                         "SELECT RAISE(ABORT, CAST(x'ff' AS TEXT)); END"));
    EXPECT_EQ(kv_set(*s.store, "a", "b").error(), "\xef\xbf\xbd");
}

TEST_F(KeyValueStore, StartComesUpWithTheRowsItCanReadAndNamesTheOthers) {
    // A 5000-byte key. Its note shows the first 200 bytes, then "... (5000 bytes)".
    const std::string long_key(5000, 'k');
    struct Case {
        std::string insert;  // a row the page writes through its own SQL
        std::string note;    // the line start-up writes for it, if any
    };
    // An unreadable key gets no "the row of key" prefix, because there is no key text to show.
    const Case cases[] = {
        {"('good', 'kept')", ""},
        {"('empty', '')", ""},
        {"('number', 5)", ""},  // the column's text affinity stores '5'
        {"('blob value', x'00')",
         "the row of key \"blob value\": Invalid column type Blob at index: 1, name: value"},
        {"('bad text', CAST(x'ff' AS TEXT))",
         "the row of key \"bad text\": Invalid UTF-8 text at index: 1, name: value"},
        {"(x'01', 'blob key')", "Invalid column type Blob at index: 0, name: key"},
        {"(NULL, 'null key')", "Invalid column type Null at index: 0, name: key"},
        {"('" + long_key + "', x'02')", "the row of key \"" + long_key.substr(0, 200) +
                                            "... (5000 bytes)\": Invalid column type Blob at "
                                            "index: 1, name: value"},
    };
    {
        auto s = start();
        for (const auto& c : cases)
            ASSERT_TRUE(host_sql(s, "INSERT INTO kv VALUES " + c.insert)) << c.insert;
    }
    testing::internal::CaptureStderr();
    auto s = start();
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the three readable rows load. The number 5 comes back as "5".
    EXPECT_EQ(s.pairs, (KvMap{{"good", "kept"}, {"empty", ""}, {"number", "5"}}));
    size_t lines = 0;
    for (const auto& c : cases) {
        if (c.note.empty()) continue;
        ++lines;
        EXPECT_NE(err.find(c.note + "\n"), std::string::npos) << c.note << "\nin:\n" << err;
    }
    // Five rows are noted and stderr has exactly five newlines. Since it starts with the "skipped"
    // header, that header shares a line with the first note.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(lines)) << err;
    EXPECT_EQ(err.rfind("kv: state.db skipped ", 0), 0u) << err;
    // The page's own reads still see the failure, as the store reports it.
    EXPECT_EQ(kv_all(*s.store).error().rfind("Invalid ", 0), 0u);
    // Writing still works after skipped rows.
    ASSERT_TRUE(kv_set(*s.store, "good", "still writable"));
}

TEST_F(KeyValueStore, StartStopsWithTheTextsOfItsSteps) {
    // A wrap failure stops the start before any database file is made.
    protector.fail_protect = "no keyring";
    auto opened = open_state_store(dir.path(), protector);
    EXPECT_EQ(opened.error(), "protecting the database key failed: no keyring");
    EXPECT_FALSE(fs::exists(dir.path() / "state.db"));

    protector.fail_protect.reset();
    // 4096 bytes of 'x' do not open with the key, and the error carries SQLite's own text.
    write_file(dir.path() / "state.db", std::string(4096, 'x'));
    opened = open_state_store(dir.path(), protector);
    EXPECT_EQ(opened.error(), "failed to open " + (dir.path() / "state.db").string() +
                                  ": wrong key, or the file is not a SQLite3-Multiple-Ciphers "
                                  "database (file is not a database)");
}

}  // namespace
}  // namespace corvane
