// Raw message texts, as a page could post them, through the bridge's reader
// and the real router: what reaches a body, and the texts of what does not.

#include <gtest/gtest.h>

#include <string>

#include "core/json_read.hpp"
#include "router_harness.hpp"
#include "window/bridge_protocol.hpp"

namespace corvane {
namespace {

struct HostPort {
    int port = 0;
};

Result<HostPort> read_host(const json& v) {
    using namespace jsonread;
    auto rec = Record::read_object(v, "Host", {{"host", true}, {"port", true}});
    if (!rec) return std::move(rec).take_error();
    auto port = rec->required<uint16_t>("port", as_u16);
    if (!port) return std::move(port).take_error();
    return HostPort{*port};
}

class Bridge : public ::testing::Test, public test::RouterHarness {
  protected:
    Bridge() : RouterHarness(1) {
        // One row per argument kind, shaped like real rows; every body answers "ran".
        const auto ran = [](auto&) -> Result<json> { return json("ran"); };
        using namespace arg;
        router.add(main_thread_command("db_open", with(string<"name">), ran));
        router.add(main_thread_command(
            "notify", with(string<"title">, string<"body">, opt_string<"data">), ran));
        router.add(main_thread_command("autostart_set", with(boolean<"enabled">), ran));
        router.add(main_thread_command(
            "serial_set_signals", with(u32<"id">, opt_boolean<"dtr">, opt_boolean<"rts">), ran));
        router.add(main_thread_command("tcp_connect",
                                       with(string<"host">, u16<"port">, u64<"timeoutMs">), ran));
        router.add(main_thread_command("sstv_sweep", with(strings<"keep">, number<"now">), ran));
        router.add(main_thread_command(
            "db_execute", with(string<"name">, string<"sql">, json_array<"params">), ran));
        router.add(main_thread_command("os_invoke", with(string<"name">, any_json<"args">), ran));
        router.add(main_thread_command("api_fetch", with(record<"request", read_host>), ran));
    }

    // The page's answer: "ran", or the rejection text.
    std::string post(const std::string& text) {
        auto message = read_bridge_message(text, "t");
        if (!message) return message.error();
        auto a = test::call(router, message->cmd, std::move(message->args));
        return a.ok ? a.value.get<std::string>() : a.text;
    }

    std::string post(const std::string& cmd, const std::string& args) {
        return post(R"({"token":"t","cmd":")" + cmd + R"(","args":)" + args + "}");
    }
};

std::string nested(const std::string& open, const std::string& inner, const std::string& close,
                   size_t levels) {
    std::string out;
    for (size_t i = 0; i < levels; ++i)
        out += open;
    out += inner;
    for (size_t i = 0; i < levels; ++i)
        out += close;
    return out;
}

TEST_F(Bridge, NestingIsRefusedPastTheLimitBeforeAnythingRecursive) {
    const std::string deep = "the JSON nests deeper than 128 levels";
    // The message itself and the arguments object are the first two levels.
    const size_t room = jsonread::kMaxNesting - 2;
    struct Case {
        std::string cmd, args, want;
    };
    const Case cases[] = {
        {"os_invoke", R"({"name":"n","args":)" + nested("[", "1", "]", room) + "}", "ran"},
        {"os_invoke", R"({"name":"n","args":)" + nested("[", "1", "]", room + 1) + "}", deep},
        {"os_invoke", R"({"name":"n","args":)" + nested(R"({"a":)", "1", "}", room) + "}", "ran"},
        {"os_invoke", R"({"name":"n","args":)" + nested(R"({"a":)", "1", "}", room + 1) + "}",
         deep},
        {"db_execute", R"({"name":"d","sql":"s","params":)" + nested("[", "", "]", room) + "}",
         "ran"},
        {"db_execute", R"({"name":"d","sql":"s","params":)" + nested("[", "", "]", room + 1) + "}",
         deep},
        // Far past the limit, as a page reached it by sending raw text.
        {"os_invoke", R"({"name":"n","args":)" + nested("[", "", "]", 200000) + "}", deep},
        {"db_open", nested(R"({"x":)", "0", "}", 200000), deep},
        // Unbalanced: refused at the limit, long before the text ends.
        {"os_invoke", R"({"name":"n","args":)" + std::string(300000, '['), deep},
    };
    for (const auto& c : cases)
        EXPECT_EQ(post(c.cmd, c.args), c.want) << c.cmd << " " << c.args.substr(0, 60);
}

TEST_F(Bridge, NestingPastTheLimitIsRefusedByTheRouterToo) {
    // Payloads made inside the host never pass the bridge's reader.
    json value = 1;
    for (size_t i = 0; i < jsonread::kMaxNesting + 1; ++i)
        value = json::array({std::move(value)});
    EXPECT_EQ(call("os_invoke", json{{"name", "n"}, {"args", std::move(value)}}).text,
              "invalid args `args` for command `os_invoke`: the JSON nests deeper than 128 levels");
}

TEST_F(Bridge, EveryArgumentKindRefusesARepeatedKey) {
    struct Case {
        const char* cmd;
        const char* args;
        const char* want;
    };
    const Case cases[] = {
        {"db_open", R"({"name":"a","name":"b"})",
         "invalid args `name` for command `db_open`: duplicate field `name`"},
        {"notify", R"({"title":"t","body":"b","data":"x","data":null})",
         "invalid args `data` for command `notify`: duplicate field `data`"},
        {"autostart_set", R"({"enabled":true,"enabled":false})",
         "invalid args `enabled` for command `autostart_set`: duplicate field `enabled`"},
        {"serial_set_signals", R"({"id":1,"rts":true,"rts":false})",
         "invalid args `rts` for command `serial_set_signals`: duplicate field `rts`"},
        {"tcp_connect", R"({"host":"h","port":1,"port":2,"timeoutMs":1})",
         "invalid args `port` for command `tcp_connect`: duplicate field `port`"},
        {"tcp_connect", R"({"host":"h","port":1,"timeoutMs":1,"timeoutMs":1})",
         "invalid args `timeoutMs` for command `tcp_connect`: duplicate field `timeoutMs`"},
        {"sstv_sweep", R"({"keep":[],"now":1,"now":2.5})",
         "invalid args `now` for command `sstv_sweep`: duplicate field `now`"},
        {"sstv_sweep", R"({"keep":["a"],"keep":["b"],"now":1})",
         "invalid args `keep` for command `sstv_sweep`: duplicate field `keep`"},
        {"db_execute", R"({"name":"d","sql":"s","params":[1,{"bytes":"AA==","bytes":"AQ=="}]})",
         "invalid args `params` for command `db_execute`: duplicate field `bytes`"},
        {"os_invoke", R"({"name":"n","args":{"list":[{"x":1,"y":2,"x":3}]}})",
         "invalid args `args` for command `os_invoke`: duplicate field `x`"},
        {"api_fetch", R"({"request":{"host":"a","port":1,"host":"b"}})",
         "invalid args `request` for command `api_fetch`: duplicate field `host`"},
        // The first argument in the row's order decides.
        {"tcp_connect", R"({"port":1,"port":2,"host":"h","host":"i","timeoutMs":1})",
         "invalid args `host` for command `tcp_connect`: duplicate field `host`"},
        // A repeated key that no command reads is ignored, as any unread key is.
        {"db_open", R"({"name":"a","other":1,"other":2})", "ran"},
        {"api_fetch", R"({"request":{"host":"a","port":1,"more":1,"more":2}})", "ran"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(post(c.cmd, c.args), c.want) << c.cmd << " " << c.args;
    // The message's own keys: a repeated one is not a message of the bridge script.
    EXPECT_EQ(post(R"({"token":"t","cmd":"db_open","cmd":"db_open","args":{"name":"a"}})"),
              "the bridge message does not parse");
    EXPECT_EQ(post(R"({"token":"x","token":"t","cmd":"db_open","args":{"name":"a"}})"),
              "the bridge message does not parse");
}

// A record argument is an object: the list of its values is refused as any
// other kind is, through the message reader and the router.
TEST_F(Bridge, ARecordArgumentIsAnObject) {
    const std::string expected = ", expected struct Host";
    const std::string invalid = "invalid args `request` for command `api_fetch`: invalid type: ";
    const struct {
        const char* args;
        std::string want;
    } cases[] = {
        {R"({"request":{"host":"h","port":7}})", "ran"},
        {R"({"request":["h",7]})", invalid + "sequence" + expected},
        {R"({"request":[]})", invalid + "sequence" + expected},
        {R"({"request":"h"})", invalid + "string \"h\"" + expected},
        {R"({"request":null})", invalid + "null" + expected},
        {R"({"request":{"host":"h"}})",
         "invalid args `request` for command `api_fetch`: missing field `port`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(post("api_fetch", c.args), c.want) << c.args;
}

}  // namespace
}  // namespace corvane
