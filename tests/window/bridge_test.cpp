// Raw message texts, as a page could post them, through the bridge's reader
// and the real router: what reaches a body, and the texts of what does not.

#include <gtest/gtest.h>

#include <string>

#include "core/json_read.hpp"
#include "router_harness.hpp"
#include "whole_message.hpp"
#include "window/bridge_protocol.hpp"

namespace corvane {
namespace {

struct Host {
    int port = 0;
};

Result<Host> read_host(const json& v) {
    using namespace jsonread;
    auto rec = Record::read(v, "Host", {{"host", true}, {"port", true}});
    if (!rec) return std::move(rec).take_error();
    auto port = rec->required<uint16_t>("port", as_u16);
    if (!port) return std::move(port).take_error();
    return Host{*port};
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

// The arguments are read straight from the message text; the same message
// read whole into a value first must give the same answer to the byte, or
// the same failure text.
class TextAndValue : public ::testing::Test, public test::RouterHarness {
  protected:
    TextAndValue() : RouterHarness(1) {
        using namespace arg;
        constexpr auto s = string<"s">;
        constexpr auto os = opt_string<"os">;
        constexpr auto list = strings<"list">;
        constexpr auto a = u16<"a">;
        constexpr auto b = u32<"b">;
        constexpr auto c = u64<"c">;
        constexpr auto d = number<"d">;
        constexpr auto f = boolean<"f">;
        constexpr auto of = opt_boolean<"of">;
        constexpr auto arr = json_array<"arr">;
        constexpr auto any = any_json<"any">;
        constexpr auto req = record<"req", read_host>;
        router.add(main_thread_command("texts", with(s, os, list), [=](auto& inv) -> Result<json> {
            return json{inv.args[s], inv.args[os].value_or("none"), inv.args[list]};
        }));
        router.add(main_thread_command("numbers", with(a, b, c, d), [=](auto& inv) -> Result<json> {
            return json{inv.args[a], inv.args[b], inv.args[c], inv.args[d]};
        }));
        router.add(main_thread_command("flags", with(f, of), [=](auto& inv) -> Result<json> {
            return json{inv.args[f], inv.args[of] ? json(*inv.args[of]) : json("none")};
        }));
        router.add(
            main_thread_command("values", with(arr, any, req), [=](auto& inv) -> Result<json> {
                return json{inv.args[arr], inv.args[any], inv.args[req].port};
            }));
    }

    std::string answer(Result<BridgeMessage> message) {
        if (!message) return "failed: " + message.error();
        auto a = test::call(router, message->cmd, std::move(message->args));
        return (a.ok ? "ok: " : "rejected: ") + a.text;
    }
};

TEST_F(TextAndValue, ArgumentsReadFromTheTextAsFromTheValue) {
    const std::string texts = R"(,"list":[])";
    const std::string numbers = R"("a":1,"b":2,"c":3,"d":)";
    const std::string values = R"("arr":[],"any":null,"req":)";
    const struct {
        std::string cmd, args;
        bool kept_as_text;  // false: the reader builds the value, as before
    } cases[] = {
        {"texts", R"({"s":"plain")" + texts + "}", true},
        {"texts", R"({"s":"q\"b\\s\/\b\f\n\r\t\u0041\u00e9\u20ac","os":"x")" + texts + "}", true},
        {"texts", "{\"s\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"os\":null" + texts + "}", true},
        {"texts", R"({"s":"\ud83d\ude00")" + texts + "}", false},
        {"texts", R"({"s":"a","list":["x","y\n"]})", true},
        {"texts", R"({"s":5)" + texts + "}", true},
        {"texts", R"({"s":"a","os":false)" + texts + "}", true},
        {"texts", R"({"s":"a","list":["x",1]})", true},
        {"texts", R"({"s":"a","list":"x"})", true},
        {"texts", R"({"list":[]})", true},
        {"texts", R"({"s":"a","s":"b")" + texts + "}", true},
        {"texts", R"({"s":"a","os":"b","os":null)" + texts + "}", true},
        {"texts", R"({"s":"a","\u006fs":"b")" + texts + "}", false},
        {"numbers", "{" + numbers + "1.5}", true},
        {"numbers", R"({"a":65535,"b":4294967295,"c":18446744073709551615,"d":-0})", true},
        {"numbers", R"({"a":65536,"b":1,"c":1,"d":1})", true},
        {"numbers", R"({"a":-1,"b":1,"c":1,"d":1})", true},
        {"numbers", R"({"a":1.0,"b":1,"c":1,"d":1})", true},
        {"numbers", R"({"a":1,"b":4294967296,"c":1,"d":1})", true},
        {"numbers", R"({"a":1,"b":1e2,"c":1,"d":1})", true},
        {"numbers", R"({"a":1,"b":1,"c":18446744073709551616,"d":1})", false},
        {"numbers", R"({"a":1,"b":1,"c":"1","d":1})", true},
        {"numbers", "{" + numbers + "0.1}", true},
        {"numbers", "{" + numbers + "1e308}", true},
        {"numbers", "{" + numbers + "1e-400}", false},
        {"numbers", "{" + numbers + "-9223372036854775809}", false},
        {"numbers", "{" + numbers + std::string(305, '1') + ".5}", true},
        {"numbers", "{" + numbers + "0." + std::string(400, '0') + "1}", true},
        {"numbers", "{" + numbers + "true}", true},
        {"flags", R"({"f":true,"of":false})", true},
        {"flags", R"({"f":false,"of":null})", true},
        {"flags", R"({"f":false})", true},
        {"flags", R"({"f":"true"})", true},
        {"flags", R"({"f":null})", true},
        {"flags", R"({"of":true})", true},
        {"values", "{" + values + R"({"host":"h","port":7}})", true},
        {"values", "{" + values + R"(["h",7]})", true},
        {"values", "{" + values + R"({"host":"h"}})", true},
        {"values", "{" + values + R"({"host":"h","port":7,"port":8}})", true},
        {"values", R"({"arr":[1,"two",[3],{"four":4.5}],"any":{"x":[null,true]},"req":["h",1]})",
         true},
        {"values", R"({"arr":{},"any":1,"req":["h",1]})", true},
        {"values", R"({"arr":[],"any":[{"k":1,"k":2}],"req":["h",1]})", true},
        // A long text is read whole: checking it first would cost its bytes twice.
        {"texts", R"({"s":")" + std::string(kLongString, 'x') + "\"" + texts + "}", false},
        // Whitespace anywhere the grammar allows it.
        {"values", " {\n\"arr\" : [ 1 , 2 ] ,\t\"any\":{ } ,\r\"req\" :[\"h\" , 1] } ", true},
        // Arguments that are not an object: no keys.
        {"flags", "[true]", false},
        {"flags", "null", false},
        {"texts", "\"s\"", false},
        {"values", "[]", false},
    };
    for (const auto& c : cases) {
        const std::string message =
            R"({"token":"t","cmd":")" + c.cmd + R"(","args":)" + c.args + "}";
        auto read = read_bridge_message(message, "t");
        ASSERT_TRUE(read) << message;
        EXPECT_EQ(std::holds_alternative<jsonread::ObjectText>(read->args), c.kept_as_text)
            << message;
        EXPECT_EQ(answer(std::move(read)), answer(test::read_as_value(message))) << message;
    }
}

TEST_F(TextAndValue, MessagesFailAsTheyDidWhenReadWhole) {
    const std::string args = R"({"f":true})";
    const std::string messages[] = {
        R"({"token":"t","cmd":"flags","args":)" + args + "}",
        "\xef\xbb\xbf{\"token\":\"t\",\"cmd\":\"flags\",\"args\":" + args + "}",
        R"({"tok\u0065n":"t","cmd":"flags","args":)" + args + "}",
        R"({"token":"\u0074","cmd":"fl\u0061gs","args":)" + args + "}",
        R"({"token":"t","cmd":"flags"})",
        R"({"token":"t","cmd":"flags","args":)" + args + R"(,"args":{}})",
        R"({"token":"t","cmd":"flags","args":)" + args + R"(,"more":[1,{"a":2}]})",
        R"({"token":"u","cmd":"flags","args":)" + args + "}",
        R"({"token":5,"cmd":"flags","args":)" + args + "}",
        R"({"token":"t","cmd":["flags"],"args":)" + args + "}",
        R"({"token":"t","args":)" + args + "}",
        R"({"token":"t","cmd":"flags","args":)" + args + "} x",
        R"({"token":"t","cmd":"flags","args":)" + args,
        R"({"token":"t","cmd":"flags","args":{"f":tru}})",
        R"({"token":"t","cmd":"flags","args":{"f":true,}})",
        R"({"token":"t","cmd":"flags","args":{"f":01}})",
        R"({"token":"t","cmd":"flags","args":{"f":1e309}})",
        R"({"token":"t","cmd":"flags","args":{"f":"\ud800"}})",
        R"({"token":"t","cmd":"flags","args":{"f":)" + std::string(400, '1') + ".5}}",
        R"({"token":"t","cmd":"flags","args":{"f":"a)" + std::string("\x01") + R"("}})",
        R"({"token":"t","cmd":"flags","args":{"f":"\x"}})",
        "{\"token\":\"t\",\"cmd\":\"flags\",\"args\":{\"f\":\"\xc3\"}}",
        "{\"token\":\"t\",\"cmd\":\"flags\",\"args\":{\"f\":\"\xed\xa0\x80\"}}",
        R"({"token":"t","cmd":"flags","args":{"f":)" + nested("[", "1", "]", 126) + "}}",
        R"({"token":"t","cmd":"flags","args":{"f":)" + nested("[", "1", "]", 127) + "}}",
        "[1]",
        "",
    };
    for (const auto& m : messages)
        EXPECT_EQ(answer(read_bridge_message(m, "t")), answer(test::read_as_value(m))) << m;
}

}  // namespace
}  // namespace corvane
