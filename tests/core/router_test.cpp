/*
 * Exercises the Router from a page's point of view: rows built from typed argument keys, state
 * keys and a body are added, then named calls with a payload are routed and the resolved JSON or
 * rejection text is checked. The RouterTest fixture inherits the harness's router and state,
 * manages one Counter, and adds every row in its constructor, so each test starts from the same
 * table. `call` forwards to the harness with a 5 s limit and flattens the result into an Answer.
 * Rejections are expected to name the first failing key in the row's order, and bodies must not
 * run when any key fails. A separate harness test checks that answers and events keep the key
 * order their bodies built.
 */
#include "router.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "router_harness.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Managed under the `manager` key. The echo body bumps `calls`, so a count of zero proves no body
// ran. It is atomic because task bodies answer on another thread (see TasksRunOnWorkers).
struct Counter {
    std::atomic<int> calls{0};
};
// Never managed by the fixture, so any row listing `store` is refused before its body; one test
// manages it only to put the managed types in a different order.
struct Unregistered {};

// Each key pairs a decoder type with the wire name quoted in error texts, which can differ from
// the C++ name (timeout_ms reads "timeoutMs").
constexpr auto name = arg::string<"name">;
constexpr auto sql = arg::string<"sql">;
constexpr auto params = arg::json_array<"params">;
constexpr auto key = arg::string<"key">;
constexpr auto value = arg::string<"value">;
constexpr auto host = arg::string<"host">;
constexpr auto port = arg::u16<"port">;
constexpr auto timeout_ms = arg::u64<"timeoutMs">;
constexpr auto id = arg::u32<"id">;
constexpr auto data = arg::string<"data">;
// Optional booleans read a null and an absent key both as an empty optional
// (OptionalKeysReadNullAndAbsenceAlike).
constexpr auto dtr = arg::opt_boolean<"dtr">;
constexpr auto rts = arg::opt_boolean<"rts">;
// State keys are not read from the payload: the type picks the managed object and the quoted name
// appears in the "state not managed" text.
constexpr auto manager = arg::state<Counter, "manager">;
constexpr auto store = arg::state<Unregistered, "store">;

// What the page would see: a resolved value (as JSON text) or a rejection text.
struct Answer {
    // True only when the reply resolved; then `text` is the value's JSON dump, otherwise the
    // rejection text.
    bool ok = false;
    std::string text;
    // Thread on which the answer arrived, used to tell main-thread bodies from task bodies.
    std::thread::id thread;
};

class RouterTest : public ::testing::Test, public test::RouterHarness {
  protected:
    // The default member initializer of `counter` runs before this body, so the Counter it manages
    // is already built even though the member is declared below.
    RouterTest() {
        state.manage(counter);
        // Shared by three main-thread rows: it counts the call through the managed Counter and
        // answers with the routed command name.
        auto echo = [](auto& inv) -> Result<json> {
            inv.args[manager]->calls++;
            return json{{"command", inv.command}};
        };
        // Rows shaped like real ones, with test bodies.
        router.add(main_thread_command("db_execute", with(name, sql, params, manager), echo));
        router.add(main_thread_command("db_open", with(name, manager), echo));
        router.add(main_thread_command("kv_set", with(key, value, manager), echo));
        // A task body gets the invocation by value plus a shared Reply it must resolve itself;
        // echoing port and timeoutMs shows that the full u16 and u64 ranges arrive unchanged.
        router.add(task_command(
            "tcp_connect", with(host, port, timeout_ms, manager),
            [](auto inv, std::shared_ptr<Reply> reply) {
                reply->resolve(json{{"port", inv.args[port]}, {"timeoutMs", inv.args[timeout_ms]}});
            }));
        router.add(task_command(
            "tcp_write", with(id, data),
            [](auto inv, std::shared_ptr<Reply> reply) { reply->resolve(inv.args[id]); }));
        router.add(task_command(
            "serial_set_signals", with(id, dtr, rts), [](auto inv, std::shared_ptr<Reply> reply) {
                // An empty optional becomes "none", so absence stays distinct from false in the
                // answer.
                auto show = [](std::optional<bool> b) { return b ? json(*b) : json("none"); };
                reply->resolve(json{show(inv.args[dtr]), show(inv.args[rts])});
            }));
        // Lists only the unmanaged `store`, so routing it always gives the "state not managed"
        // text.
        router.add(main_thread_command("needs_state", with(store),
                                       [](auto&) -> Result<json> { return json(nullptr); }));
    }

    // On success the value is dumped to compact JSON so tests can compare exact text.
    Answer call(std::string name, Payload payload) {
        auto a = test::call(router, std::move(name), std::move(payload), 5s);
        return {a.ok, a.ok ? a.value.dump() : a.text, a.thread};
    }

    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

// Every text has the form "invalid args `<wire key>` for command `<name>`: <detail>". Keys are
// checked in row order: the array payload `[1,2]` has no keys at all, so `name`, the row's first
// key, is the one reported missing.
TEST_F(RouterTest, ArgumentFailuresGiveTheExactTexts) {
    struct Case {
        const char* command;
        const char* payload;
        const char* want;
    };
    // Bounds as traced: 70000 is above the u16 maximum of 65535, -5 is below u64's zero, and 1.5
    // is not an integer.
    const Case cases[] = {
        {"db_execute", R"({"name":"a","sql":"x"})",
         "invalid args `params` for command `db_execute`: command db_execute missing required key "
         "params"},
        {"db_execute", R"({"name":"a","sql":"x","params":{}})",
         "invalid args `params` for command `db_execute`: invalid type: map, expected a sequence"},
        {"db_execute", R"([1,2])",
         "invalid args `name` for command `db_execute`: command db_execute missing required key "
         "name"},
        {"tcp_connect", R"({"host":"h","port":70000,"timeoutMs":1})",
         "invalid args `port` for command `tcp_connect`: invalid value: integer `70000`, expected "
         "u16"},
        {"tcp_connect", R"({"host":"h","port":7,"timeoutMs":-5})",
         "invalid args `timeoutMs` for command `tcp_connect`: invalid value: integer `-5`, "
         "expected u64"},
        {"tcp_connect", R"({"host":null,"port":7,"timeoutMs":1})",
         "invalid args `host` for command `tcp_connect`: invalid type: null, expected a string"},
        {"tcp_write", R"({})",
         "invalid args `id` for command `tcp_write`: command tcp_write missing required key id"},
        {"tcp_write", R"({"id":1.5,"data":"x"})",
         "invalid args `id` for command `tcp_write`: invalid type: floating point `1.5`, expected "
         "u32"},
        {"serial_set_signals", R"({"id":1,"rts":"on"})",
         "invalid args `rts` for command `serial_set_signals`: invalid type: string \"on\", "
         "expected a boolean"},
    };
    for (const auto& c : cases) {
        auto a = call(c.command, json::parse(c.payload));
        EXPECT_FALSE(a.ok) << c.command << " " << c.payload;
        EXPECT_EQ(a.text, c.want);
    }
    // Holds across every case, because each one fails before the echo body is reached.
    EXPECT_EQ(counter->calls.load(), 0) << "no body ran";
}

// big is 50<<20 = 52428800 bytes. Texts quote only the first 200 bytes, then add `... (N bytes)`.
// In `wide`, bytes 200–201 hold a two-byte character, so the quote stops after the 199 x's; 199 +
// 2 + 1000 = 1201 bytes in all. A value of exactly 200 bytes is quoted whole, with no marker.
TEST_F(RouterTest, TextsQuoteAtMostTheStartOfALargeValue) {
    const std::string big(50u << 20, 'A');
    const std::string start(200, 'A');
    const std::string wide = std::string(199, 'x') + "\xc3\xa9" + std::string(1000, 'y');
    struct Case {
        std::string name;
        json payload;
        std::string want;
    };
    const Case cases[] = {
        {"tcp_write", json{{"id", big}},
         "invalid args `id` for command `tcp_write`: invalid type: string \"" + start +
             "\"... (52428800 bytes), expected u32"},
        // A character that would cross the cut stays whole, outside.
        {"tcp_write", json{{"id", wide}},
         "invalid args `id` for command `tcp_write`: invalid type: string \"" +
             std::string(199, 'x') + "\"... (1201 bytes), expected u32"},
        {"tcp_write", json{{"id", start}},
         "invalid args `id` for command `tcp_write`: invalid type: string \"" + start +
             "\", expected u32"},
        {big, json::object(), "Command " + start + "... (52428800 bytes) not found"},
    };
    for (const auto& c : cases) {
        auto a = call(c.name, c.payload);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.want);
    }
}

// `"rts":null` reads the same as a missing `rts`.
TEST_F(RouterTest, OptionalKeysReadNullAndAbsenceAlike) {
    auto a = call("serial_set_signals", json::parse(R"({"id":1,"dtr":true,"rts":null})"));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, R"([true,"none"])");
    a = call("serial_set_signals", json::parse(R"({"id":1})"));
    EXPECT_EQ(a.text, R"(["none","none"])");
    // Not an object: no keys at all, so optional keys are none and required ones missing.
    a = call("serial_set_signals", json("text"));
    EXPECT_EQ(a.text,
              "invalid args `id` for command `serial_set_signals`: command serial_set_signals "
              "missing required key id");
}

// A bytes payload cannot supply JSON keys; the refusal names `key`, the row's first key.
TEST_F(RouterTest, BytesPayloadIsRefusedForTheFirstKey) {
    auto a = call("kv_set", Bytes{1, 2, 3});
    EXPECT_EQ(
        a.text,
        "invalid args `key` for command `kv_set`: command kv_set expected a value for key key "
        "but the IPC call used a bytes payload");
}

// Lookup is exact: a different case, extra spaces, a prefix, the empty name and a name with an
// embedded NUL are all not found, and each text echoes the name as given.
TEST_F(RouterTest, NamesMatchExactly) {
    using namespace std::string_literals;
    for (const std::string& name :
         {"DB_OPEN"s, "db_open "s, " db_open"s, "db_ope"s, ""s, "db_open\0x"s}) {
        auto a = call(name, json::parse(R"({"name":"x"})"));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "Command " + name + " not found");
    }
    // A payload key with the same name as a state key is ignored; the managed Counter is used, and
    // this is the test's only successful call.
    auto a = call("db_open", json::parse(R"({"name":"x","manager":"ignored"})"));
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(counter->calls.load(), 1);
}

// Builds the Reply directly and drops the local handle, so only the Call holds it. The resolve
// callback must then have run on this thread before route_command returned true.
TEST_F(RouterTest, MainThreadBodiesAnswerBeforeRoutingReturns) {
    std::optional<std::thread::id> answered_on;
    auto reply = Reply::make(
        "db_open", [&](const json&) { answered_on = std::this_thread::get_id(); },
        [&](const std::string&) {});
    Call c{"db_open", json{{"name", "x"}}, reply};
    reply.reset();
    EXPECT_TRUE(router.route_command(c));
    ASSERT_TRUE(answered_on.has_value());
    EXPECT_EQ(*answered_on, std::this_thread::get_id());
}

// 65535 and 18446744073709551615 are the u16 and u64 maximums.
TEST_F(RouterTest, TasksRunOnWorkers) {
    auto a = call("tcp_connect",
                  json::parse(R"({"host":"h","port":65535,"timeoutMs":18446744073709551615})"));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"({"port":65535,"timeoutMs":18446744073709551615})");
    EXPECT_NE(a.thread, std::this_thread::get_id());
}

TEST_F(RouterTest, MissingStateNamesFieldAndCommand) {
    auto a = call("needs_state", json::object());
    EXPECT_EQ(a.text,
              "state not managed for field `store` on command `needs_state`. You must call "
              "`.manage()` before using this command");
}

// After a clear, and after the types come back in another order, a row finds
// the right object or none.
TEST_F(RouterTest, StateClearedWhileCallsArriveIsFoundAfreshOrNotAtAll) {
    // A run-time format string, filled with each command name through fmt::runtime.
    const std::string not_managed =
        "state not managed for field `manager` on command `{}`. You must call `.manage()` "
        "before using this command";
    // Covers both a main-thread row (db_open) and a task row (tcp_connect).
    for (const char* command : {"db_open", "tcp_connect"}) {
        const auto payload = json::parse(R"({"name":"x","host":"h","port":1,"timeoutMs":1})");
        ASSERT_TRUE(call(command, payload).ok);
        // Clearing removes the managed Counter, so the very next call must be refused.
        state.clear();
        auto gone = call(command, payload);
        EXPECT_FALSE(gone.ok);
        EXPECT_EQ(gone.text, fmt::format(fmt::runtime(not_managed), command));

        auto other = std::make_shared<Counter>();
        // Managing Unregistered first changes the order of the managed types; the row must still
        // find the new Counter by its type.
        ASSERT_TRUE(state.manage(std::make_shared<Unregistered>()));
        ASSERT_TRUE(state.manage(other));
        EXPECT_TRUE(call(command, payload).ok);
        // Only db_open's echo body increments `calls`; tcp_connect's body never reads the Counter.
        if (std::string_view(command) == "db_open") {
            EXPECT_EQ(other->calls.load(), 1);
        }
        // Puts the fixture's own Counter back for the next pass.
        state.clear();
        ASSERT_TRUE(state.manage(counter));
    }
}

// A blocking row carries a label; a thrown exception becomes "<label> did not finish: <what()>".
TEST_F(RouterTest, BlockingBodiesThatDoNotFinishSaySo) {
    router.add(blocking_command(
        "serial_list", with(), "listing serial ports",
        [](auto&) -> Result<json> { throw std::runtime_error("the device vanished"); }));
    auto a = call("serial_list", json::object());
    EXPECT_EQ(a.text, "listing serial ports did not finish: the device vanished");
}

TEST_F(RouterTest, ATaskThatDropsItsReplyStillAnswers) {
    // The body drops its Reply without resolving it, and the page still gets a rejection naming
    // the command.
    router.add(task_command("modem_devices", with(), [](auto, std::shared_ptr<Reply>) {}));
    auto a = call("modem_devices", json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "the command modem_devices ended without an answer");
    // A second row under an existing name is refused: add returns false.
    EXPECT_FALSE(router.add(main_thread_command(
        "db_open", with(), [](auto&) -> Result<json> { return json(nullptr); })));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Answers and events reach the page in the key order the body wrote them.
TEST(KeyOrder, AnswersAndEventsKeepTheBuiltOrder) {
    test::RouterHarness host(1);
    host.router.add(
        main_thread_command("serial_list", with(), [](auto& inv) -> Result<ordered_json> {
            inv.app->events.emit("serial-closed", ordered_json{{"id", 1}, {"error", nullptr}});
            return ordered_json{{"port", "/dev/ttyUSB0"}, {"kind", "usb"}, {"btName", nullptr}};
        }));
    EXPECT_EQ(host.call("serial_list").text,
              R"({"port":"/dev/ttyUSB0","kind":"usb","btName":null})");
    ASSERT_EQ(host.events.events().size(), 1u);
    EXPECT_EQ(host.events.events()[0].text, R"({"id":1,"error":null})");
}

}  // namespace
}  // namespace corvane
