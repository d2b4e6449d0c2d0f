#include <gtest/gtest.h>

#include "db/commands.hpp"
#include "db/fake_key_protector.hpp"
#include "db/state_store.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace test;

// What the page sees of one call: the answer as JSON text, or the rejection.
struct Answer {
    bool ok;
    std::string text;
};

class DbCommands : public ::testing::Test {
  protected:
    DbCommands() : runtime(1), router(App{events, runtime, state}) {
        auto opened = open_state_store(dir.path(), protector);
        if (!opened) throw std::runtime_error(opened.error());
        state.manage(opened->store);
        state.manage(opened->manager);
        register_db_commands(router);
    }

    Answer call(const std::string& name, const char* args) {
        Answer a{false, "no answer"};
        Call c{name, json::parse(args),
               Reply::make(
                   name,
                   [&](const json& v) {
                       a = {true, v.dump()};
                   },
                   [&](const std::string& m) {
                       a = {false, m};
                   })};
        router.dispatch(std::move(c));
        return a;
    }

    TempDir dir;
    FakeKeyProtector protector;
    RecordingEventSink events;
    ManagedState state;
    Runtime runtime;
    Router router;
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
    RecordingEventSink events;
    ManagedState state;
    Runtime runtime(1);
    Router router(App{events, runtime, state});
    register_db_commands(router);
    std::string text;
    router.dispatch(
        Call{"kv_all", json::object(),
             Reply::make(
                 "kv_all", [](const json&) {}, [&](const std::string& m) { text = m; })});
    EXPECT_EQ(text,
              "state not managed for field `store` on command `kv_all`. You must call "
              "`.manage()` before using this command");
}

}  // namespace
}  // namespace corvane
