/*
 * Drives the database and key-value commands end to end through a router harness. Each test builds
 * JSON arguments, calls a registered command by name, and compares the answer's ok flag and its
 * written text exactly. The fixture opens a state store in a temporary folder with a fake key
 * protector. It hands the store and its manager to the harness's state before registering the
 * commands, so they find their state when called. A name must go through db_open before db_execute
 * or db_query can use it. The last test registers the commands without managing any state, to show
 * the router's own refusal.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "db/commands.hpp"
#include "db/fake_key_protector.hpp"
#include "db/state_store.hpp"
#include "router_harness.hpp"
#include "support.hpp"
#include "window/bridge_protocol.hpp"

namespace corvane {
namespace {

using namespace test;

class DbCommands : public ::testing::Test {
  protected:
    // The constructor body runs after all three members are built, so the store opens in the
    // folder and with the protector that already exist.
    DbCommands() {
        auto opened = open_state_store(dir.path(), protector);
        // A failed open throws, so the test errors at setup instead of running against commands
        // with no state behind them.
        if (!opened) throw std::runtime_error(opened.error());
        // Both objects are handed over before registration; kv_all fails with the router's text
        // when its `store` field has no managed state, as the last test shows.
        host.state.manage(opened->store);
        host.state.manage(opened->manager);
        register_db_commands(host.router);
    }

    // `text` is the answer as written for the page, in the order it was built.
    Answer call(const std::string& name, const char* args) {
        // args is parsed with json::parse, so a malformed literal in a test throws here rather
        // than reaching a command.
        return host.call(name, json::parse(args));
    }

    TempDir dir;
    FakeKeyProtector protector;
    RouterHarness host{1};
};

// Steps run in order on one name, and each relies on the ones before. The first execute fails
// because p is not open yet, and the table must exist before the insert. Closing p a second time
// still answers null rather than failing.
TEST_F(DbCommands, PageDatabaseRoundTripThroughTheRouter) {
    struct Step {
        const char* command;
        const char* args;
        bool ok;
        const char* text;
    };
    // The query selects b before a, yet the row comes back with a first, so row members follow
    // name order rather than column order.
    const Step steps[] = {
        {"db_execute", R"({"name":"p","sql":"SELECT 1","params":[]})", false,
         "database 'p' is not open; call db_open first"},
        {"db_open", R"({"name":"p"})", true, "null"},
        {"db_execute", R"J({"name":"p","sql":"CREATE TABLE t (a, b)","params":[]})J", true,
         R"({"changes":0,"lastInsertRowId":0})"},
        {"db_execute",
         R"J({"name":"p","sql":"INSERT INTO t VALUES (?1, ?2)","params":["x",{"bytes":"AQI="}]})J",
         true, R"({"changes":1,"lastInsertRowId":1})"},
        {"db_query", R"({"name":"p","sql":"SELECT b, a FROM t","params":[]})", true,
         R"([{"a":"x","b":{"bytes":"AQI="}}])"},
        // The counts at the ends of their range are written whole.
        {"db_execute",
         R"J({"name":"p","sql":"INSERT INTO t (rowid, a) VALUES (-9223372036854775808, 1)","params":[]})J",
         true, R"({"changes":1,"lastInsertRowId":-9223372036854775808})"},
        {"db_query", R"({"name":"p","sql":"SELECT 1"})", false,
         "invalid args `params` for command `db_query`: command db_query missing required key "
         "params"},
        {"db_close", R"({"name":"p"})", true, "null"},
        {"db_close", R"({"name":"p"})", true, "null"},
    };
    for (const auto& s : steps) {
        auto a = call(s.command, s.args);
        // Each failure message carries the command and its args, so a broken step can be found in
        // the table.
        EXPECT_EQ(a.ok, s.ok) << s.command << " " << s.args;
        EXPECT_EQ(a.text, s.text) << s.command << " " << s.args;
    }
}

// Each case inserts one JSON value into a column with no declared type and reads it back with its
// typeof. true and false store as integers 1 and 0. 18446744073709551615 is above the signed
// 64-bit range and is stored as real. Text keeps its embedded NUL and its escapes unchanged.
TEST_F(DbCommands, ValuesOfEveryKindComeBackExactly) {
    ASSERT_EQ(call("db_open", R"({"name":"v"})").text, "null");
    ASSERT_TRUE(call("db_execute", R"J({"name":"v","sql":"CREATE TABLE t (v)","params":[]})J").ok);
    struct Case {
        const char* param;
        const char* row;  // the row read back, typeof(v) as t
    };
    const Case cases[] = {
        {"null", R"({"t":"null","v":null})"},
        {"true", R"({"t":"integer","v":1})"},
        {"false", R"({"t":"integer","v":0})"},
        {"-9223372036854775808", R"({"t":"integer","v":-9223372036854775808})"},
        {"9223372036854775807", R"({"t":"integer","v":9223372036854775807})"},
        {"18446744073709551615", R"({"t":"real","v":1.8446744073709552e+19})"},
        {"-0.25", R"({"t":"real","v":-0.25})"},
        {"1e300", R"({"t":"real","v":1e+300})"},
        {"0.1", R"({"t":"real","v":0.1})"},
        {R"("")", R"({"t":"text","v":""})"},
        {R"("caf\u00e9 \ud83d\udce1 a\u0000b \"q\" \\ \n")",
         R"({"t":"text","v":"café 📡 a\u0000b \"q\" \\ \n"})"},
        {R"({"bytes":""})", R"({"t":"blob","v":{"bytes":""}})"},
        {R"({"bytes":"AP8Q"})", R"({"t":"blob","v":{"bytes":"AP8Q"}})"},
    };
    for (const auto& c : cases) {
        // The param text is spliced raw into the params array, so each case must be valid JSON on
        // its own.
        const std::string insert =
            std::string(R"J({"name":"v","sql":"INSERT INTO t VALUES (?1)","params":[)J") + c.param +
            "]}";
        auto a = call("db_execute", insert.c_str());
        ASSERT_TRUE(a.ok) << c.param << ": " << a.text;
        // The read-back selects by the rowid that the insert reported, so each case sees only its
        // own row even though every case writes to table t.
        const json back = {{"name", "v"},
                           {"sql", "SELECT typeof(v) AS t, v FROM t WHERE rowid = ?1"},
                           {"params", {json::parse(a.text)["lastInsertRowId"]}}};
        EXPECT_EQ(call("db_query", back.dump().c_str()).text, std::string("[") + c.row + "]")
            << c.param;
    }
}

TEST_F(DbCommands, LargeTextsAndBlobsRoundTrip) {
    ASSERT_EQ(call("db_open", R"({"name":"big"})").text, "null");
    ASSERT_TRUE(
        call("db_execute", R"J({"name":"big","sql":"CREATE TABLE t (b, s)","params":[]})J").ok);
    // One byte over 1 MiB of blob, and at least 512 KiB of text holding multibyte UTF-8, so
    // neither value fits a small buffer by chance.
    Bytes blob(1024 * 1024 + 1);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::string text;
    while (text.size() < 512 * 1024)
        text += "N0CALL-9>APRS,WIDE1-1:!4903.50N/07201.75W- \xc3\xa9\xf0\x9f\x93\xa1";
    const json insert = {{"name", "big"},
                         {"sql", "INSERT INTO t VALUES (?1, ?2)"},
                         {"params", json::array({{{"bytes", encode_base64(blob)}}, text})}};
    ASSERT_TRUE(call("db_execute", insert.dump().c_str()).ok);
    auto a = call("db_query",
                  R"J({"name":"big","sql":"SELECT length(b) AS n, b, s FROM t","params":[]})J");
    ASSERT_TRUE(a.ok) << a.text;
    const json rows = json::parse(a.text);
    ASSERT_EQ(rows.size(), 1u);
    // length(b) checks the stored size in SQL before the decoded bytes are compared.
    EXPECT_EQ(rows[0]["n"], blob.size());
    auto back = decode_payload(rows[0]["b"]["bytes"].get<std::string>());
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == blob);
    EXPECT_TRUE(rows[0]["s"].get<std::string>() == text);
}

TEST_F(DbCommands, ManyParametersBindInOrder) {
    ASSERT_EQ(call("db_open", R"({"name":"p"})").text, "null");
    // For each n, the query selects ?1 to ?n as columns c01 and up. The two-digit names keep byte
    // order equal to number order, so `want`, built in insertion order, matches the name-ordered
    // answer. For example, c09 sorts before c10, where c9 would sort after it.
    for (int n : {1, 8, 9, 20}) {
        std::string sql = "SELECT ";
        json params = json::array();
        ordered_json want = ordered_json::object();
        for (int i = 1; i <= n; ++i) {
            const std::string column = fmt::format("c{:02}", i);
            // Builds, for n = 2, "SELECT ?1 AS c01, ?2 AS c02".
            sql += fmt::format("{}?{} AS {}", i > 1 ? ", " : "", i, column);
            // Kinds take turns, so a value bound to the wrong place shows.
            if (i % 3 == 0) {
                params.push_back(fmt::format("text {}", i));
                want[column] = fmt::format("text {}", i);
            } else if (i % 3 == 1) {
                params.push_back(i * 11);
                want[column] = i * 11;
            } else {
                params.push_back({{"bytes", encode_base64(Bytes(static_cast<size_t>(i), 0xa5))}});
                want[column] = {{"bytes", encode_base64(Bytes(static_cast<size_t>(i), 0xa5))}};
            }
        }
        const json args = {{"name", "p"}, {"sql", sql}, {"params", params}};
        EXPECT_EQ(call("db_query", args.dump().c_str()).text, "[" + want.dump() + "]") << n;
        // One null beyond the n placeholders must fail and name both counts; for example, n = 8
        // gives "Got 9, needed 8".
        json one_more = args;
        one_more["params"].push_back(nullptr);
        EXPECT_EQ(call("db_execute", one_more.dump().c_str()).text,
                  fmt::format("failed to execute statement: Wrong number of parameters passed to "
                              "query. Got {}, needed {}",
                              n + 1, n));
    }
}

// Which fault the page is told of when a call has several: the router's
// reading of the arguments in row order, then the database's name, then the
// values, then the SQL.
TEST_F(DbCommands, TheFirstFaultIsNamed) {
    ASSERT_EQ(call("db_open", R"({"name":"p"})").text, "null");
    auto invalid = [](const char* key) {
        return fmt::format("invalid args `{}` for command `db_query`: ", key);
    };
    // Each case keeps one more part right than the case before, so the expected text moves along
    // the order. The name is checked first, then the sql type, the params shape and duplicate
    // members. Next comes whether the database is open (closed is named before [[1]]), then the
    // values (the array before the bad bytes), and last the SQL. The first case succeeds, showing
    // that the escaped name matches the open database p.
    const struct {
        const char* args;
        std::string want;
    } cases[] = {
        {R"({"name":"\u0070","sql":"SELECT ?1 AS v","params":[7]})", R"([{"v":7}])"},
        {R"({"name":5,"sql":5,"params":{}})",
         invalid("name") + "invalid type: integer `5`, expected a string"},
        {R"({"name":"p","sql":5,"params":[[1]]})",
         invalid("sql") + "invalid type: integer `5`, expected a string"},
        {R"({"name":"p","sql":"SELEC","params":{"a":1}})",
         invalid("params") + "invalid type: map, expected a sequence"},
        {R"({"name":"closed","sql":"SELEC","params":[{"bytes":"QUJD","bytes":"AQI="}]})",
         invalid("params") + "duplicate field `bytes`"},
        {R"({"name":"closed","sql":"SELEC","params":[[1]]})",
         "database 'closed' is not open; call db_open first"},
        {R"({"name":"p","sql":"SELEC","params":[1,[2],{"bytes":"!"}]})",
         "array is not a valid SQL parameter"},
        {R"({"name":"p","sql":"SELEC","params":[{"bytes":1},[2]]})",
         "expected { bytes: string } for a BLOB parameter"},
        {R"({"name":"p","sql":"SELEC ?1","params":[1,2]})",
         "failed to prepare statement: near \"SELEC\": syntax error"},
    };
    for (const auto& c : cases) {
        // The args travel inside a bridge message with token t and are read the way a page's
        // message is, before the router sees them.
        auto read = read_bridge_message(
            fmt::format(R"({{"token":"t","cmd":"db_query","args":{}}})", c.args), "t");
        ASSERT_TRUE(read) << read.error();
        const Answer a = test::call(host.router, "db_query", std::move(read->args));
        EXPECT_EQ(a.text, c.want) << c.args;
    }
}

// kv_set ignores unknown members such as store. Deleting an absent key still answers null, and
// kv_set without a value fails with the router's missing-key text.
TEST_F(DbCommands, KeyValueCommands) {
    EXPECT_EQ(call("kv_all", "{}").text, "{}");
    EXPECT_EQ(call("kv_set", R"({"key":"k","value":"v1"})").text, "null");
    EXPECT_EQ(call("kv_set", R"({"key":"k","value":"v2","store":"ignored"})").text, "null");
    EXPECT_EQ(call("kv_all", "{}").text, R"({"k":"v2"})");
    EXPECT_EQ(call("kv_delete", R"({"key":"k"})").text, "null");
    EXPECT_EQ(call("kv_delete", R"({"key":"k"})").text, "null");
    EXPECT_EQ(call("kv_all", "{}").text, "{}");
    EXPECT_EQ(call("kv_set", R"({"key":"k"})").text,
              "invalid args `value` for command `kv_set`: command kv_set missing required key "
              "value");
}

// No state is managed here, so kv_all is refused by the router, which names the `store` field.
TEST(DbCommandRows, MissingStateIsTheRoutersText) {
    RouterHarness host(1);
    register_db_commands(host.router);
    EXPECT_EQ(host.call("kv_all").text,
              "state not managed for field `store` on command `kv_all`. You must call "
              "`.manage()` before using this command");
}

}  // namespace
}  // namespace corvane
