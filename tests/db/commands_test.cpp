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
    DbCommands() {
        auto opened = open_state_store(dir.path(), protector);
        if (!opened) throw std::runtime_error(opened.error());
        host.state.manage(opened->store);
        host.state.manage(opened->manager);
        register_db_commands(host.router);
    }

    // `text` is the answer as written for the page, in the order it was built.
    Answer call(const std::string& name, const char* args) {
        return host.call(name, json::parse(args));
    }

    TempDir dir;
    FakeKeyProtector protector;
    RouterHarness host{1};
};

TEST_F(DbCommands, PageDatabaseRoundTripThroughTheRouter) {
    struct Step {
        const char* command;
        const char* args;
        bool ok;
        const char* text;
    };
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
        EXPECT_EQ(a.ok, s.ok) << s.command << " " << s.args;
        EXPECT_EQ(a.text, s.text) << s.command << " " << s.args;
    }
}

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
        const std::string insert =
            std::string(R"J({"name":"v","sql":"INSERT INTO t VALUES (?1)","params":[)J") + c.param +
            "]}";
        auto a = call("db_execute", insert.c_str());
        ASSERT_TRUE(a.ok) << c.param << ": " << a.text;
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
    EXPECT_EQ(rows[0]["n"], blob.size());
    auto back = decode_payload(rows[0]["b"]["bytes"].get<std::string>());
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == blob);
    EXPECT_TRUE(rows[0]["s"].get<std::string>() == text);
}

TEST_F(DbCommands, ManyParametersBindInOrder) {
    ASSERT_EQ(call("db_open", R"({"name":"p"})").text, "null");
    for (int n : {1, 8, 9, 20}) {
        std::string sql = "SELECT ";
        json params = json::array();
        ordered_json want = ordered_json::object();
        for (int i = 1; i <= n; ++i) {
            const std::string column = fmt::format("c{:02}", i);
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
        json one_more = args;
        one_more["params"].push_back(nullptr);
        EXPECT_EQ(call("db_execute", one_more.dump().c_str()).text,
                  fmt::format("failed to execute statement: Wrong number of parameters passed to "
                              "query. Got {}, needed {}",
                              n + 1, n));
    }
}

// The params as the bridge hands them over (the message's checked text, read
// in place) answer exactly as the same params read whole as a value: values,
// errors and which error wins.
TEST_F(DbCommands, ParamsReadFromTheMessageTextAnswerAsTheirValue) {
    ASSERT_EQ(call("db_open", R"({"name":"p"})").text, "null");
    const std::string tiny = "0." + std::string(400, '0') + "1";  // lost to underflow
    // BLOBs of these sizes, each of other bytes: small ones are decoded beside
    // the values until their room runs out, the rest on their own.
    auto blobs = [](std::initializer_list<size_t> sizes) {
        std::string out = "[";
        uint8_t fill = 1;
        for (size_t n : sizes) {
            if (out.size() > 1) out += ',';
            out += R"({"bytes":")" + encode_base64(Bytes(n, fill++)) + "\"}";
        }
        return out + "]";
    };
    struct Case {
        std::string params;
        const char* name = "p";
        const char* expect = nullptr;  // the answer's text, where the case pins it
        const char* sql = nullptr;     // the SQL's JSON text, in place of the made one
    };
    const Case cases[] = {
        {"[]"},
        {"[null,true,false]", "p",
         R"([{"n":0,"t1":"null","t2":"integer","t3":"integer","v1":null,"v2":1,"v3":0}])"},
        {"[0,-0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615,"
         "-9223372036854775808,123456789012345678]"},
        // Integers around the length read without the general reader.
        {"[999999999999999999,-999999999999999999,1000000000000000000,-1000000000000000000,"
         "1234567890123456789,-1234567890123456789,9999999999999999999,10000000000000000000]"},
        {"[0.5,-0.0,1e3,1E-3,2.5e+2,0.1,1.7976931348623157e308,4.9e-324]"},
        // Short decimals, and those just too long to be read the short way.
        {"[0.25,-1.5,0.3,2.675,-0.0000001,123456789.012345,0.000000000000001,"
         "999999999999999.9,1234567890123456.7,0.1234567890123456,9007199254740993.0,"
         "0.00000000000000000000001,-0.0]"},
        {"[1.5e3,-2.25E-2,0.5e+1,12345678901234.5,1234567890123.45e1,-0.000000000000001]"},
        {"[" + tiny + "]"},
        {R"(["plain","q\"b\\s\/n\n\t\u0001","\u00e9\u4e2d","é中𝄞","a\u0000b",""])"},
        {R"([{"bytes":"AQI="},{"bytes":""},{"other":[1,{"b":"}"}],"bytes":"QUJD","x":null}])"},
        {R"([{"byt\u0065s":"QUJD"},{"bytes":"QU\/D"}])"},
        {R"([ 1 , { "bytes" : "QUJD" } , "x" , 2.5 , null ])"},
        {"[1,2,3,4,5,6,7,8,9,10,11]"},
        {blobs({100, 90, 60, 7, 1000, 3, 0, 1})},
        {blobs({250, 1, 1, 1, 1, 1, 1, 1, 1, 1})},
        {R"([{"bytes":1}])", "p", "expected { bytes: string } for a BLOB parameter"},
        {R"([{}])"},
        {R"([{"b":"QUJD"}])"},
        {R"([{"bytes":"QUJD"},{"bytes":"QUI"}])"},
        {R"([{"bytes":"QUJD\n"}])"},
        {R"([1,[2],{"bytes":"!"}])", "p", "array is not a valid SQL parameter"},
        {R"([{"bytes":"!"},[2]])"},
        {R"([{"bytes":"QUJD","bytes":"AQI="}])", "p",
         "invalid args `params` for command `db_query`: duplicate field `bytes`"},
        {R"([{"a":{"x":1,"y":2,"x":3}}])"},
        {R"([{"bytes":"QUJD","byt\u0065s":1}])"},
        {R"({"a":1})"},
        {R"("[1]")"},
        {"null"},
        {R"([{"bytes":"QUJD","bytes":"AQI="}])", "closed"},
        {R"([[1]])", "closed", "database 'closed' is not open; call db_open first"},
        {"[7]", "p", R"([{"v":7}])", R"("SELECT\n?1 AS \"v\"")"},
        {"[7]", "p",
         "invalid args `sql` for command `db_query`: invalid type: integer `5`, "
         "expected a string",
         "5"},
    };
    for (const auto& c : cases) {
        // SQL that takes as many parameters as the array has elements and
        // shows each as bound: its type, and its value as read back.
        std::string sql = "SELECT 0 AS n";
        if (const json v = json::parse(c.params); v.is_array()) {
            for (size_t i = 1; i <= v.size(); ++i)
                sql += fmt::format(", typeof(?{0}) AS t{0}, ?{0} AS v{0}", i);
        }
        sql = c.sql ? c.sql : "\"" + sql + "\"";
        const std::string args =
            fmt::format(R"({{"name":"{}","sql":{},"params":{}}})", c.name, sql, c.params);
        const std::string message = R"({"token":"t","cmd":"db_query","args":)" + args + "}";
        auto read = read_bridge_message(message, "t");
        ASSERT_TRUE(read) << read.error();
        ASSERT_TRUE(std::holds_alternative<jsonread::ObjectText>(read->args)) << c.params;
        auto whole = jsonread::parse_strict(args);
        ASSERT_TRUE(whole) << whole.error();
        const Answer from_text = test::call(host.router, "db_query", std::move(read->args));
        const Answer from_value = test::call(host.router, "db_query", std::move(whole).value());
        EXPECT_EQ(from_text.ok, from_value.ok) << c.params;
        EXPECT_EQ(from_text.text, from_value.text) << c.params;
        if (c.expect) {
            EXPECT_EQ(from_text.text, c.expect) << c.params;
        }
    }
}

// The database calls find the open database by the name as the page wrote
// it, escaped or not, and refuse other names with the router's texts.
TEST_F(DbCommands, DatabaseNamesReadFromTheMessageTextAnswerAsTheirValue) {
    ASSERT_EQ(call("db_open", R"({"name":"p"})").text, "null");
    const std::pair<const char*, const char*> names[] = {
        {R"("p")", nullptr},
        {R"("\u0070")", nullptr},
        {R"("p\u0000")", nullptr},
        {R"("q")", "database 'q' is not open; call db_open first"},
        {"5", "invalid args `name` for command `{}`: invalid type: integer `5`, expected a string"},
        {"null", nullptr},
    };
    for (const char* cmd : {"db_execute", "db_query"}) {
        for (const auto& [name, expect] : names) {
            const std::string args =
                fmt::format(R"({{"name":{},"sql":"SELECT 1 AS one","params":[]}})", name);
            const std::string message =
                fmt::format(R"({{"token":"t","cmd":"{}","args":{}}})", cmd, args);
            auto read = read_bridge_message(message, "t");
            ASSERT_TRUE(read) << read.error();
            auto whole = jsonread::parse_strict(args);
            ASSERT_TRUE(whole) << whole.error();
            const Answer from_text = test::call(host.router, cmd, std::move(read->args));
            const Answer from_value = test::call(host.router, cmd, std::move(whole).value());
            EXPECT_EQ(from_text.ok, from_value.ok) << cmd << " " << name;
            EXPECT_EQ(from_text.text, from_value.text) << cmd << " " << name;
            if (expect) {
                EXPECT_EQ(from_text.text, fmt::format(fmt::runtime(expect), cmd)) << name;
            }
        }
        EXPECT_TRUE(call(cmd, R"({"name":"\u0070","sql":"SELECT 1","params":[]})").ok) << cmd;
    }
}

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

TEST(DbCommandRows, MissingStateIsTheRoutersText) {
    RouterHarness host(1);
    register_db_commands(host.router);
    EXPECT_EQ(host.call("kv_all").text,
              "state not managed for field `store` on command `kv_all`. You must call "
              "`.manage()` before using this command");
}

}  // namespace
}  // namespace corvane
