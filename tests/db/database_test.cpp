/*
 * Tests DbManager directly. It opens named databases inside a temporary folder under a hex key;
 * execute, query, close and close_all then act on the connection found by name. The tests cover
 * encryption at rest and refusal under the wrong key. They check that names, symbolic links and
 * SQL stay confined to the folder. They also cover binding parameters by JSON kind, the order in
 * which faults are reported, the written answer envelope and rollback on close. A separate test
 * checks nested OpenGuard scopes over direct sqlite3_open_v2 calls.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/database_key.hpp"
#include "db/db_manager.hpp"
#include "db/open_guard.hpp"
#include "support.hpp"
#include "window/bridge_protocol.hpp"

namespace corvane {
namespace {

using namespace test;

// Makes a 64-character lowercase hex key from 32 equal bytes; fills 0x11 and 0x22 give different
// keys, which the wrong-key test relies on.
SecretText key_text(uint8_t fill) {
    return hex_lower(Bytes(32, fill));
}

class PageDatabases : public ::testing::Test {
  protected:
    // The helpers default to page.db and an empty params array, so most tests pass only the SQL.
    Result<WrittenAnswer> exec(const std::string& sql, json params = json::array(),
                               const std::string& name = "page.db") {
        return dbs.execute(name, sql, params);
    }
    Result<WrittenAnswer> query(const std::string& sql, json params = json::array(),
                                const std::string& name = "page.db") {
        return dbs.query(name, sql, params);
    }
    // The rows of a query as JSON text, or its failure text.
    std::string rows(const std::string& sql, json params = json::array()) {
        auto r = query(sql, std::move(params));
        // Both outcomes become a string, so one EXPECT_EQ can compare rows and failures alike.
        return r ? r->text : r.error();
    }

    TempDir dir;
    // Declared after dir so that dir is built first, since the manager takes its path.
    DbManager dbs{dir.path(), key_text(0x11)};
};

// A guard made inside another stands in for it while it lives; once it
// goes, the outer one refuses again.
TEST(OpenGuards, AnInnerGuardGivesTheOuterOneBackWhenItGoes) {
    ASSERT_TRUE(install_open_guard());
    TempDir dir;
    const fs::path file = dir.path() / "kept.db";
    write_file(file, "");
    // The kept file's device and inode identify it for the outer guard, whose predicate returns
    // true for that file and so refuses its open.
    struct stat kept {};
    ASSERT_EQ(::stat(file.c_str(), &kept), 0);
    auto opens = [&] {
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_close(db);
        return rc == SQLITE_OK;
    };
    {
        // While this guard lives, opening the kept file fails.
        OpenGuard outer([&](const struct stat& st) {
            return st.st_dev == kept.st_dev && st.st_ino == kept.st_ino;
        });
        EXPECT_FALSE(opens());
        {
            // The inner guard's predicate always returns false, so while it lives the open
            // succeeds and the inner guard records no refusal.
            OpenGuard inner([](const struct stat&) { return false; });
            EXPECT_TRUE(opens());
            EXPECT_FALSE(inner.refused_one());
        }
        // Once the inner guard is gone, the outer one is in force again and refuses.
        EXPECT_FALSE(opens()) << "the outer guard was dropped";
        EXPECT_TRUE(outer.refused_one());
    }
    // With both guards gone, the file opens normally.
    EXPECT_TRUE(opens());
}

TEST_F(PageDatabases, ReopenWithTheSameKeyFindsTheData) {
    ASSERT_TRUE(dbs.open("page.db"));
    ASSERT_TRUE(exec("CREATE TABLE t (a)"));
    ASSERT_TRUE(exec("INSERT INTO t VALUES ('kept')"));
    auto cipher = query("PRAGMA cipher");
    ASSERT_TRUE(cipher) << cipher.error();
    EXPECT_EQ(json::parse(cipher->text).at(0).begin().value(), "chacha20");
    EXPECT_EQ(dbs.close("page.db"), nullptr);

    const std::string raw = read_file(dir.path() / "page.db");
    // The raw file must neither start with the plain SQLite header text nor hold the inserted word
    // anywhere.
    EXPECT_NE(raw.substr(0, 15), "SQLite format 3") << "the file is encrypted";
    EXPECT_EQ(raw.find("kept"), std::string::npos);

    // A fresh manager with the same key must read the row back, proving the data survives a new
    // connection.
    DbManager next(dir.path(), key_text(0x11));
    ASSERT_TRUE(next.open("page.db"));
    auto r = next.query("page.db", "SELECT a FROM t", json::array());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, R"([{"a":"kept"}])");
}

// other.db is made encrypted under the 0x11 key, and plain.db is made unencrypted through sqlite3
// directly. A manager keyed with 0x22 refuses both with the same text. A failed open files no
// name, so a later execute finds the name not open.
TEST_F(PageDatabases, WrongKeyAndPlainFilesAreRefusedAndNotFiled) {
    ASSERT_TRUE(dbs.open("other.db"));
    ASSERT_TRUE(exec("CREATE TABLE t (a)", json::array(), "other.db"));
    dbs.close("other.db");
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "plain.db").c_str(), &plain), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(plain, "CREATE TABLE t (a)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(plain);

    DbManager wrong(dir.path(), key_text(0x22));
    for (const std::string name : {"other.db", "plain.db"}) {
        auto r = wrong.open(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "failed to open " + (dir.path() / name).string() +
                                 ": wrong key, or the file is not a SQLite3-Multiple-Ciphers "
                                 "database (file is not a database)");
        EXPECT_EQ(wrong.execute(name, "SELECT 1", json::array()).error(),
                  "database '" + name + "' is not open; call db_open first");
    }
}

TEST_F(PageDatabases, NamesStayInsideTheFolder) {
    using namespace std::string_literals;
    struct Case {
        std::string name;
        const char* why;
    };
    // The error quotes the folder joined with the given name, even for an absolute or escaping
    // name.
    const Case refused[] = {
        {"/tmp/x.db", "the name is an absolute path; a database stays in the app data folder"},
        {"../x.db", "the name has a \"..\" part; a database stays in the app data folder"},
        {"sub/../../x.db", "the name has a \"..\" part; a database stays in the app data folder"},
        {"a\0b.db"s, "the name holds a NUL character"},
    };
    for (const auto& c : refused) {
        auto r = dbs.open(c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "failed to open " + (dir.path() / c.name).string() + ": " + c.why);
    }
    // None of the refused names left a file in the folder's parent.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.db"));

    fs::create_directory(dir.path() / "sub");
    // "..x.db" only starts with dots and has no ".." part, so it is allowed along with a real
    // subfolder and a mixed-case name.
    for (const std::string name : {"sub/x.db", "..x.db", "Page.DB"})
        EXPECT_TRUE(dbs.open(name)) << name;
    EXPECT_TRUE(fs::exists(dir.path() / "sub" / "x.db"));
    // A name of any length is quoted by its start only.
    const std::string long_name(100000, 'n');
    // The expected quote is the first 200 characters of the joined path followed by its full
    // length in bytes. The not-open text quotes the bare name the same way, ending in "... (100000
    // bytes)".
    const std::string shown = (dir.path() / long_name).string().substr(0, 200) + "... (" +
                              std::to_string((dir.path() / long_name).string().size()) + " bytes)";
    const std::string long_refused = dbs.open(long_name).error();
    EXPECT_EQ(long_refused.rfind("failed to open " + shown + ": ", 0), 0u)
        << long_refused.substr(0, 300);
    EXPECT_EQ(dbs.execute(long_name, "SELECT 1", json::array()).error(),
              "database '" + long_name.substr(0, 200) +
                  "... (100000 bytes)' is not open; call db_open first");
    // A missing subfolder is not made; the open fails with the library's text.
    auto missing = dbs.open("nowhere/x.db");
    EXPECT_EQ(missing.error(), "failed to open " + (dir.path() / "nowhere/x.db").string() +
                                   ": unable to open database file");
}

// The plain file outside the folder is made with sqlite3 directly, and its bytes are kept to prove
// that nothing later writes to it.
TEST_F(PageDatabases, TheSqlReachesNoFileOutsideItsOwn) {
    TempDir outside;
    const fs::path plain = outside.path() / "plain.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(plain.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (a); INSERT INTO t VALUES (1)", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    const std::string before = read_file(plain);
    ASSERT_TRUE(dbs.open("page.db"));
    ASSERT_TRUE(exec("CREATE TABLE t (a)"));
    const std::string p = plain.string(), made = (outside.path() / "made.db").string();
    struct Case {
        std::string sql;
        json params;
        std::string want;  // "" when it runs
    };
    const std::string denied = "failed to prepare statement: not authorized";
    const Case cases[] = {
        {"ATTACH '" + p + "' AS o", json::array(), denied},
        {"ATTACH ?1 AS o", json::array({p}), denied},
        {"ATTACH 'file:" + made + "?mode=rwc' AS o", json::array(), denied},
        {"ATTACH 'inside.db' AS o", json::array(), denied},
        {"VACUUM INTO '" + made + "'", json::array(),
         "failed to execute statement: authorization denied"},
        {"VACUUM INTO ?1", json::array({made}),
         "failed to execute statement: authorization denied"},
        // What makes no file still runs.
        {"VACUUM", json::array(), ""},
        {"ATTACH ':memory:' AS m", json::array(), ""},
        {"CREATE TABLE m.scratch (a)", json::array(), ""},
        {"DETACH m", json::array(), ""},
        {"ATTACH '' AS e", json::array(), ""},
        {"DETACH e", json::array(), ""},
        {"PRAGMA user_version = 7", json::array(), ""},
    };
    for (const auto& c : cases) {
        auto r = exec(c.sql, c.params);
        EXPECT_EQ(r ? "" : r.error(), c.want) << c.sql;
    }
    EXPECT_EQ(read_file(plain), before);
    EXPECT_FALSE(fs::exists(outside.path() / "made.db"));
    EXPECT_EQ(rows("PRAGMA user_version"), R"([{"user_version":7}])");
}

TEST_F(PageDatabases, ANameThatLeadsOutOfTheFolderIsRefused) {
    TempDir outside;
    fs::create_directory(outside.path() / "dir");
    ASSERT_TRUE(dbs.open("page.db"));
    dbs.close("page.db");
    // The links cover each way out: out.db dangles at an outside path, sub points at an outside
    // directory, chain.db reaches outside through hop.db, and loop.db points at itself. alias.db
    // and inner point inside the folder.
    fs::create_symlink(outside.path() / "plain.db",
                       dir.path() / "out.db");  // dangling: made on open
    fs::create_symlink(outside.path() / "dir", dir.path() / "sub");
    fs::create_symlink("hop.db", dir.path() / "chain.db");
    fs::create_symlink(outside.path() / "other.db", dir.path() / "hop.db");
    fs::create_symlink("loop.db", dir.path() / "loop.db");
    fs::create_symlink("page.db", dir.path() / "alias.db");
    fs::create_directory(dir.path() / "real");
    fs::create_symlink("real", dir.path() / "inner");
    for (const std::string name : {"out.db", "sub/x.db", "chain.db"}) {
        auto r = dbs.open(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "failed to open " + (dir.path() / name).string() +
                                 ": the file lies outside the app data folder");
    }
    // The self-loop is refused; only the refusal is checked, not its text.
    EXPECT_FALSE(dbs.open("loop.db"));
    // The refused opens created nothing at any of the outside targets.
    EXPECT_TRUE(fs::is_empty(outside.path() / "dir"));
    EXPECT_FALSE(fs::exists(outside.path() / "plain.db"));
    EXPECT_FALSE(fs::exists(outside.path() / "other.db"));
    // Links that stay inside are followed as before.
    EXPECT_TRUE(dbs.open("alias.db"));
    EXPECT_TRUE(dbs.open("inner/x.db"));
    EXPECT_TRUE(fs::exists(dir.path() / "real" / "x.db"));
}

// A second open of page.db answers null and keeps the first connection. The TEMP table lives only
// on that connection, so its survival proves the connection was not replaced.
TEST_F(PageDatabases, OpeningTwiceKeepsTheFirstConnection) {
    ASSERT_TRUE(dbs.open("page.db"));
    ASSERT_TRUE(exec("CREATE TEMP TABLE only_here (a)"));
    EXPECT_EQ(dbs.open("page.db")->dump(), "null");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM only_here"), R"([{"n":0}])");
    // Closing a name that was never opened is not an error.
    EXPECT_EQ(dbs.close("never.db"), nullptr);
    dbs.close("page.db");
    EXPECT_EQ(rows("SELECT 1"), "database 'page.db' is not open; call db_open first");
    // Opened again, the name finds the new connection, without the old one's table.
    ASSERT_TRUE(dbs.open("page.db"));
    EXPECT_EQ(rows("SELECT count(*) AS n FROM only_here"),
              "failed to prepare statement: no such table: only_here");
}

// Each value is bound to ?1 and read back with typeof. 9223372036854775808 is one above the signed
// 64-bit maximum and binds as real. An extra member beside bytes is ignored.
TEST_F(PageDatabases, ParametersBindAsTheirJsonKind) {
    ASSERT_TRUE(dbs.open("page.db"));
    struct Case {
        const char* param;
        const char* typed;  // typeof(?1) and the value as it reads back
    };
    const Case cases[] = {
        {"true", R"([{"t":"integer","v":1}])"},
        {"false", R"([{"t":"integer","v":0}])"},
        {"-5", R"([{"t":"integer","v":-5}])"},
        {"9223372036854775807", R"([{"t":"integer","v":9223372036854775807}])"},
        {"9223372036854775808", R"([{"t":"real","v":9.223372036854776e+18}])"},
        {"18446744073709551616", R"([{"t":"real","v":1.8446744073709552e+19}])"},
        {"1.5", R"([{"t":"real","v":1.5}])"},
        {"1e3", R"([{"t":"real","v":1000.0}])"},
        {"\"s\\u0000t\"", R"([{"t":"text","v":"s\u0000t"}])"},
        {"null", R"([{"t":"null","v":null}])"},
        {R"({"bytes":"AAE=","other":1})", R"([{"t":"blob","v":{"bytes":"AAE="}}])"},
        {R"({"bytes":""})", R"([{"t":"blob","v":{"bytes":""}}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rows("SELECT typeof(?1) AS t, ?1 AS v", json::array({json::parse(c.param)})),
                  c.typed)
            << c.param;
    }
}

// The SQL is not valid, yet every case fails with the value's own message, through both execute
// and query, so the parameters are checked before the SQL is prepared.
TEST_F(PageDatabases, RefusedParametersStopBeforeTheSqlIsRead) {
    ASSERT_TRUE(dbs.open("page.db"));
    struct Case {
        const char* params;
        const char* want;
    };
    const Case cases[] = {
        {R"([1, [2]])", "array is not a valid SQL parameter"},
        {R"([{}])", "expected { bytes: string } for a BLOB parameter"},
        {R"([{"bytes":5}])", "expected { bytes: string } for a BLOB parameter"},
        {R"([{"bytes":"AA"}])", nullptr},  // decode_payload's own text
    };
    for (const auto& c : cases) {
        for (bool via_query : {false, true}) {
            // A query and an execute are tried for each case, since both take parameters.
            auto r = via_query ? query("NOT SQL AT ALL", json::parse(c.params))
                               : exec("NOT SQL AT ALL", json::parse(c.params));
            ASSERT_FALSE(r);
            if (c.want)
                EXPECT_EQ(r.error(), c.want);
            else
                EXPECT_EQ(r.error().rfind("invalid base64: ", 0), 0u) << r.error();
        }
    }
}

// execute and query share prepare errors but word later failures differently. A count mismatch
// reads "failed to execute statement" from execute and "failed to execute query" from query. A
// fault while stepping reads "failed to read row" from query. An empty or comment-only statement
// gives the library's misuse text.
TEST_F(PageDatabases, StatementFailuresCarryTheLibraryText) {
    using namespace std::string_literals;
    ASSERT_TRUE(dbs.open("page.db"));
    ASSERT_TRUE(exec("CREATE TABLE t (a UNIQUE)"));
    ASSERT_TRUE(exec("INSERT INTO t VALUES (1)"));
    const std::string misuse = sqlite3_errstr(SQLITE_MISUSE);
    struct Case {
        std::string sql;
        const char* params;
        std::string exec_text;
        std::string query_text;
    };
    const Case cases[] = {
        {"SELEC 1", "[]", "failed to prepare statement: near \"SELEC\": syntax error",
         "failed to prepare statement: near \"SELEC\": syntax error"},
        {"SELECT ?1", "[1, 2]",
         "failed to execute statement: Wrong number of parameters passed to query. Got 2, "
         "needed 1",
         "failed to execute query: Wrong number of parameters passed to query. Got 2, needed 1"},
        {"SELECT ?1, ?3", "[1]",
         "failed to execute statement: Wrong number of parameters passed to query. Got 1, "
         "needed 3",
         "failed to execute query: Wrong number of parameters passed to query. Got 1, needed 3"},
        // Which fault is named: a value's own, then the SQL's, then the count.
        {"SELECT ?1", "[1, [2]]", "array is not a valid SQL parameter",
         "array is not a valid SQL parameter"},
        {"SELEC ?1", "[1, 2]", "failed to prepare statement: near \"SELEC\": syntax error",
         "failed to prepare statement: near \"SELEC\": syntax error"},
        {"", "[1]",
         "failed to execute statement: Wrong number of parameters passed to query. Got 1, "
         "needed 0",
         "failed to execute query: Wrong number of parameters passed to query. Got 1, needed 0"},
        {"INSERT INTO t VALUES (1) RETURNING a", "[]",
         "failed to execute statement: UNIQUE constraint failed: t.a",
         "failed to read row: UNIQUE constraint failed: t.a"},
        {"", "[]", "failed to execute statement: " + misuse, "failed to read row: " + misuse},
        {"DELETE FROM t\0 WHERE a = 2"s, "[]",
         "failed to prepare statement: the SQL text holds a NUL character",
         "failed to prepare statement: the SQL text holds a NUL character"},
        {"-- only a comment", "[]", "failed to execute statement: " + misuse,
         "failed to read row: " + misuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exec(c.sql, json::parse(c.params)).error(), c.exec_text) << c.sql;
        EXPECT_EQ(query(c.sql, json::parse(c.params)).error(), c.query_text) << c.sql;
    }
    // The UNIQUE failures left the single row in place and the connection usable.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), R"([{"n":1}])") << "still usable";

    // A message made of bytes that are not UTF-8 still reaches the page as text.
    ASSERT_TRUE(
        exec("CREATE TRIGGER no BEFORE DELETE ON t BEGIN "
             "SELECT RAISE(ABORT, CAST(x'61ff' AS TEXT)); END"));
    // The trigger raises a message holding byte ff, which is not UTF-8; it reaches the page with
    // the replacement character's bytes ef bf bd in its place.
    EXPECT_EQ(exec("DELETE FROM t").error(), "failed to execute statement: a\xef\xbf\xbd");
}

TEST_F(PageDatabases, ExecuteRunsOnlyTheFirstStatementAndReportsCounts) {
    ASSERT_TRUE(dbs.open("page.db"));
    ASSERT_TRUE(exec("CREATE TABLE t (a)"));
    // Only the first INSERT runs, so ?1 fills two rows with 7. The counts then read changes 2 and
    // lastInsertRowId 2, and the 9 is never inserted.
    auto r = exec("INSERT INTO t VALUES (?1), (?1); INSERT INTO t VALUES (9)", json::array({7}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, R"({"changes":2,"lastInsertRowId":2})");
    // query also runs only its first statement, so the DROP does not happen and t keeps its rows.
    EXPECT_EQ(rows("SELECT a FROM t; DROP TABLE t"), R"([{"a":7},{"a":7}])");
    // A query through execute answers what the connection already had.
    EXPECT_EQ(exec("SELECT * FROM t")->text, R"({"changes":2,"lastInsertRowId":2})");
}

TEST_F(PageDatabases, RowsComeOutAsTheColumnTableSays) {
    ASSERT_TRUE(dbs.open("page.db"));
    EXPECT_EQ(rows("SELECT 1 AS b, 2 AS a"), R"([{"a":2,"b":1}])");
    // Duplicate column names keep the last value. Members sort by the bytes of their names, so ""
    // comes before "B", then "a", then "b", with the two-byte é last.
    EXPECT_EQ(rows("SELECT 1 AS x, 2 AS x"), R"([{"x":2}])");
    // Members in byte order of the names, whatever the column order.
    EXPECT_EQ(rows("SELECT 1 AS b, 2 AS a, 3 AS B, 4 AS \"\xc3\xa9\", 5 AS a, 6 AS \"\", 7 AS b"),
              "[{\"\":6,\"B\":3,\"a\":5,\"b\":7,\"\xc3\xa9\":4}]");
    // Infinite reals are written as null.
    EXPECT_EQ(rows("SELECT 1e999 AS inf, -1e999 AS ninf, 0.25 AS q"),
              R"([{"inf":null,"ninf":null,"q":0.25}])");
    EXPECT_EQ(rows("SELECT x'00ff10' AS b, x'' AS e, NULL AS n"),
              R"([{"b":{"bytes":"AP8Q"},"e":{"bytes":""},"n":null}])");
    // Each invalid UTF-8 sequence in text becomes the replacement character's bytes.
    EXPECT_EQ(rows("SELECT CAST(x'61ff62e282' AS TEXT) AS t"),
              "[{\"t\":\"a\xef\xbf\xbd"
              "b\xef\xbf\xbd\"}]");
    EXPECT_EQ(rows("SELECT 1 WHERE 0"), "[]");
}

// The commands write their answers straight from the statement; the page
// gets exactly the envelope that the same value would be written as, long
// strings and BLOBs set beside the text at their paths.
TEST_F(PageDatabases, WrittenAnswersAreTheEnvelopeOfTheirValue) {
    ASSERT_TRUE(dbs.open("page.db"));
    // The sizes sit on either side of 16384 characters. 12285 zero bytes encode to 16380 base64
    // characters and 12288 to exactly 16384. The grown text is 16382 characters plus one bad byte,
    // which becomes three replacement bytes, 16385 in all.
    const std::string x(16383, 'x'), y(16384, 'y');
    const std::string under = encode_base64(Bytes(12285, 0)), at = encode_base64(Bytes(12288, 0));
    const std::string grown = std::string(16382, 'z') + "\xef\xbf\xbd";
    const struct {
        const char* sql;
        ordered_json value;
    } cases[] = {
        {"SELECT 1 AS b, 2 AS a, 3 AS B, 4 AS \"\xc3\xa9\", 8 AS \"q\"\"u\\o\"",
         ordered_json::array({{{"B", 3}, {"a", 2}, {"b", 1}, {"q\"u\\o", 8}, {"\xc3\xa9", 4}}})},
        {"SELECT 9223372036854775807 AS max, -9223372036854775808 AS min, 1e999 AS inf, "
         "-0.0 AS z, 1e300 AS big, 0.1 AS t, 1e3 AS k, 5e-324 AS tiny, 123456789.125 AS mid",
         ordered_json::array({{{"big", 1e300},
                               {"inf", nullptr},
                               {"k", 1e3},
                               {"max", INT64_MAX},
                               {"mid", 123456789.125},
                               {"min", INT64_MIN},
                               {"t", 0.1},
                               {"tiny", 5e-324},
                               {"z", -0.0}}})},
        {"SELECT 'a\"b\\c' || char(1, 8, 9, 10, 12, 13, 31, 127) AS esc, "
         "'caf\xc3\xa9 \xf0\x9f\x93\xa1' AS wide, '' AS empty, NULL AS n",
         ordered_json::array({{{"empty", ""},
                               {"esc", "a\"b\\c\x01\b\t\n\f\r\x1f\x7f"},
                               {"n", nullptr},
                               {"wide", "caf\xc3\xa9 \xf0\x9f\x93\xa1"}}})},
        {"SELECT printf('%.*c', 16383, 'x') AS under, printf('%.*c', 16384, 'y') AS at, "
         "CAST(printf('%.*c', 16382, 'z') || x'ff' AS TEXT) AS grown",
         ordered_json::array({{{"at", y}, {"grown", grown}, {"under", x}}})},
        {"SELECT zeroblob(12285) AS under, zeroblob(12288) AS at, x'00ff10' AS b",
         ordered_json::array({{{"at", {{"bytes", at}}},
                               {"b", {{"bytes", "AP8Q"}}},
                               {"under", {{"bytes", under}}}}})},
        {"SELECT 1 WHERE 0", ordered_json::array()},
    };
    for (const auto& c : cases) {
        auto r = query(c.sql);
        ASSERT_TRUE(r) << c.sql << ": " << r.error();
        // The expected envelope is built from the plain value, so the written answer must match,
        // in both its text and its parts, what the same value would give.
        const Envelope want = answer_envelope_parts(c.value);
        const Envelope got = written_envelope(*r);
        EXPECT_EQ(got.text, want.text) << c.sql;
        EXPECT_TRUE(got.parts == want.parts) << c.sql;
    }
    // Long strings in several rows go beside the text in row order.
    auto rows = query(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 4) "
        "SELECT i, printf('%.*c', i * 5000, 'w') AS s FROM c");
    ASSERT_TRUE(rows) << rows.error();
    // Row i holds i * 5000 characters: 5000, 10000, 15000 and 20000. Only the fourth row's string
    // goes beside the text, at index 3 under member s.
    EXPECT_EQ(rows->at, R"([3,"s"])");
    ASSERT_EQ(rows->parts.size(), 1u);
    EXPECT_EQ(rows->parts[0], std::string(20000, 'w'));
    ASSERT_TRUE(exec("CREATE TABLE t (a)"));
    ASSERT_TRUE(exec("INSERT INTO t VALUES (?1), (?1)", json::array({2})));
    // An execute of a SELECT changes nothing and still answers the connection's earlier counts
    // inside the ok envelope.
    EXPECT_EQ(written_envelope(*exec("SELECT 1")).text,
              R"({"ok":{"changes":2,"lastInsertRowId":2}})");
}

// The BEGIN is never committed, so closing rolls it back and the reopened table is empty.
TEST_F(PageDatabases, AnOpenTransactionIsRolledBackWhenClosed) {
    ASSERT_TRUE(dbs.open("page.db"));
    ASSERT_TRUE(exec("CREATE TABLE t (a)"));
    ASSERT_TRUE(exec("BEGIN"));
    ASSERT_TRUE(exec("INSERT INTO t VALUES (1)"));
    dbs.close("page.db");
    ASSERT_TRUE(dbs.open("page.db"));
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), R"([{"n":0}])");
}

TEST_F(PageDatabases, PageLoadClosesEverythingInNameOrder) {
    for (const std::string name : {"b", "a", "c"}) {
        ASSERT_TRUE(dbs.open(name));
        ASSERT_TRUE(exec("CREATE TABLE IF NOT EXISTS t (a)", json::array(), name));
    }
    ASSERT_TRUE(exec("BEGIN", json::array(), "c"));
    ASSERT_TRUE(exec("INSERT INTO t VALUES (1)", json::array(), "c"));
    // close_all reports the connections in name order, whatever the order they were opened, and
    // marks c as rolled back because its BEGIN was still open.
    auto closed = dbs.close_all();
    ASSERT_EQ(closed.size(), 3u);
    EXPECT_EQ(closed[0].name, "a");
    EXPECT_EQ(closed[1].name, "b");
    EXPECT_EQ(closed[2].name, "c");
    EXPECT_FALSE(closed[0].rolled_back);
    EXPECT_TRUE(closed[2].rolled_back);
    // After close_all, no name is open any longer, and a second close_all has nothing left to
    // close.
    for (const std::string name : {"a", "c"})
        EXPECT_FALSE(exec("SELECT 1", json::array(), name)) << name;
    EXPECT_TRUE(dbs.close_all().empty());
    ASSERT_TRUE(dbs.open("c"));
    // The insert made inside c's open transaction was not kept.
    EXPECT_EQ(dbs.query("c", "SELECT count(*) AS n FROM t", json::array())->text, R"([{"n":0}])");
}

}  // namespace
}  // namespace corvane
