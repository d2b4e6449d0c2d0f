/*
 * Tests the page event queue, which gathers emitted events and hands them to the page as one
 * script run on the main loop. It also tests the bridge protocol: reading page messages against a
 * token, writing answer and error envelopes exactly as nlohmann writes them, carrying long strings
 * beside the text through markers, and recognising the app's own origin. ManualLoop holds each
 * scheduled function until the test runs it, so a test can count pending drains and see what each
 * one wrote.
 */
#include "window/event_queue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include "core/base64.hpp"
#include "window/bridge_protocol.hpp"

namespace corvane {
namespace {

// A main loop stand-in: scheduled functions wait until the test runs them.
struct ManualLoop {
    std::mutex mu;
    std::deque<std::function<void()>> queue;
    void schedule(std::function<void()> fn) {
        std::lock_guard lock(mu);
        queue.push_back(std::move(fn));
    }
    // Takes one function at a time under the lock and runs it afterwards. A function that
    // schedules more work therefore lands in the same deque and still runs before run returns,
    // which happens only once the deque is empty.
    void run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mu);
                if (queue.empty()) return;
                fn = std::move(queue.front());
                queue.pop_front();
            }
            // Runs without the lock held: a function that calls schedule would otherwise try to
            // lock the same non-recursive mutex again.
            fn();
        }
    }
};

TEST(PageEventQueue, EmitNeverWaitsAndOneDrainDeliversEverythingInOrder) {
    ManualLoop loop;
    std::vector<std::string> scripts;
    PageEventQueue queue([&](auto fn) { loop.schedule(std::move(fn)); },
                         [&](const std::string& s) { scripts.push_back(s); });
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i)
            queue.emit("tick", i);
    });
    worker.join();  // finished while nothing ran the loop
    // All 1000 emits finished before anything drained, yet only one function is pending, so a
    // whole burst costs a single scheduled drain.
    EXPECT_EQ(loop.queue.size(), 1u);
    loop.run();
    ASSERT_EQ(scripts.size(), 1u);
    // The expected script is one guarded call whose argument lists every event as a
    // ["name",payload] pair in emit order, for example ["tick",0],["tick",1],… up to ["tick",999].
    std::string want = "window.__corvaneEvents && window.__corvaneEvents([";
    for (int i = 0; i < 1000; ++i)
        want += (i ? ",[\"tick\"," : "[\"tick\",") + std::to_string(i) + "]";
    EXPECT_EQ(scripts[0], want + "]);");
}

TEST(PageEventQueue, EventsAfterADrainStartANewBatchAndCloseDrops) {
    ManualLoop loop;
    std::vector<std::string> scripts;
    PageEventQueue queue([&](auto fn) { loop.schedule(std::move(fn)); },
                         [&](const std::string& s) { scripts.push_back(s); });
    // The payload holds "</script>" and a byte that is not valid UTF-8; the check below only needs
    // the JSON text to carry "</script>" as written.
    queue.emit("a", {{"s", "</script>\xff"}});
    loop.run();
    queue.emit("b", nullptr);
    loop.run();
    EXPECT_EQ(scripts.size(), 2u);
    EXPECT_NE(scripts[0].find(R"(["a",{"s":"</script>)"), std::string::npos);
    EXPECT_NE(scripts[1].find(R"(["b",null])"), std::string::npos);
    // "c" is still waiting when close runs, and "d" comes after it; neither reaches a script, so
    // the count stays at 2.
    queue.emit("c", 1);
    queue.close();
    queue.emit("d", 1);
    loop.run();
    EXPECT_EQ(scripts.size(), 2u);
}

nlohmann::json args_of(const BridgeMessage& m) {
    return std::get<nlohmann::json>(m.args);
}

TEST(BridgeProtocol, MessagesAndEnvelopes) {
    auto ok = read_bridge_message(R"({"token":"t","cmd":"kv_all","args":{"a":1}})", "t");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cmd, "kv_all");
    EXPECT_EQ(args_of(*ok).dump(), R"({"a":1})");
    // Rejected in turn: a wrong token, a missing token, a missing cmd, text that is not JSON, and
    // an array in place of an object.
    for (const char* bad : {R"({"token":"x","cmd":"kv_all"})", R"({"cmd":"kv_all"})",
                            R"({"token":"t"})", "not json", R"(["t","kv_all"])"})
        EXPECT_FALSE(read_bridge_message(bad, "t")) << bad;
    EXPECT_EQ(answer_envelope({{"v", 1}}), R"({"ok":{"v":1}})");
    EXPECT_EQ(error_envelope("failed \"x\""), R"({"err":"failed \"x\""})");
}

template <class R>
std::string error_of(const R& r) {
    // Reduces a Result to "ok" or its error text, so a refusal's message can be compared directly.
    return r ? std::string("ok") : r.error();
}

// The envelopes and event items are written in whole runs; the text must stay
// byte for byte what nlohmann writes, bad UTF-8 replaced.
TEST(BridgeProtocol, WrittenAsNlohmannWritesIt) {
    using ojson = nlohmann::ordered_json;
    using json = nlohmann::json;
    // The cases are the empty string, quotes and a backslash, control bytes including NUL, valid
    // multibyte UTF-8, a cut-off sequence, invalid bytes, an encoded surrogate, and "</script>".
    // The length 10 is passed explicitly so that the leading NUL is kept.
    const std::string texts[] = {
        "",
        "plain",
        "\"quoted\" and \\ back",
        std::string("\x00\x01\x08\t\n\x0b\x0c\r\x1f\x7f", 10),
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "bad \xc3 tail",
        "\xff\xfe",
        "\xed\xa0\x80 surrogate",
        "</script>",
    };
    for (const auto& t : texts) {
        const ojson values[] = {
            ojson(t),
            ojson{{t, t}, {"n", -5}, {"u", 18446744073709551615u}, {"f", 1.5}, {"z", nullptr}},
            ojson::array(
                {t, true, false, 0.1, 1e300, std::nan(""), ojson::array(), ojson::object()}),
            ojson::array({-0.0, 1e-7, 5e-324, 1.7976931348623157e308, 123456789012345680.0, 0.25,
                          -1.5, 1e15, 1e16, -std::numeric_limits<double>::infinity()}),
        };
        for (const auto& v : values) {
            // The reference is nlohmann's compact dump with ASCII escaping off and bad UTF-8
            // replaced. NaN and infinity come out as null, which is why want parses again; the
            // plain json reparse then checks the sorted-key form as well.
            const auto want = v.dump(-1, ' ', false, ojson::error_handler_t::replace);
            EXPECT_EQ(safe_dump(v), want);
            EXPECT_EQ(safe_dump(json::parse(want)),
                      json::parse(want).dump(-1, ' ', false, json::error_handler_t::replace));
            EXPECT_EQ(answer_envelope(v), "{\"ok\":" + want + "}");
        }
        EXPECT_EQ(error_envelope(t),
                  "{\"err\":" + json(t).dump(-1, ' ', false, json::error_handler_t::replace) + "}");
    }
}

// A 1 MiB payload each way through the bridge's reader and writer, exact to the byte.
TEST(BridgeProtocol, LargePayloadRoundTripIsExact) {
    // Fills 1 MiB with (i*31+7) truncated to a byte, so the bytes vary; for example i = 1 gives 38
    // and i = 9 gives 286 mod 256 = 30.
    Bytes bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    const std::string text = encode_base64(bytes);
    auto message =
        read_bridge_message(R"({"token":"t","cmd":"take","args":{"data":")" + text + "\"}}", "t");
    ASSERT_TRUE(message);
    // The base64 text must survive both the reader and the writer unchanged and decode to the same
    // 1 MiB.
    EXPECT_EQ(decode_payload(args_of(*message)["data"].get<std::string>()).value(), bytes);
    const auto answer = nlohmann::json::parse(answer_envelope(text));
    EXPECT_EQ(decode_payload(answer["ok"].get<std::string>()).value(), bytes);
}

// Long strings travel beside the texts both ways: each comes back where it
// stood, and a message whose parts do not match its markers is refused.
TEST(BridgeProtocol, LongStringsBesideTheText) {
    using ojson = nlohmann::ordered_json;
    // big is exactly kLongString bytes long; bad is one byte longer, that byte being invalid
    // UTF-8.
    const std::string big(kLongString, 'b');
    const std::string bad = std::string(kLongString, 'x') + "\xff";
    const ojson value = {{"a", big}, {"list", {1, big, {{"c", big}}}}, {"bad", bad}, {"s", "x"}};
    auto e = answer_envelope_parts(value);
    // Each big string becomes null in the text, and "at" lists the paths of the removed strings in
    // document order. bad stays inline with its last byte replaced by the three-byte replacement
    // character, and "s" is untouched.
    EXPECT_EQ(e.text,
              R"({"ok":{"a":null,"list":[1,null,{"c":null}],"bad":")" +
                  std::string(kLongString, 'x') +
                  "\xef\xbf\xbd\",\"s\":\"x\"},\"at\":[[\"a\"],[\"list\",1],[\"list\",2,\"c\"]]}");
    EXPECT_EQ(e.parts.size(), 3u);
    auto top = answer_envelope_parts(ojson(big));
    // A long string at the top level leaves ok as null with the empty path []; a value with no
    // long strings gets no "at" key at all.
    EXPECT_EQ(top.text, R"({"ok":null,"at":[[]]})");
    EXPECT_EQ(answer_envelope_parts(ojson{{"s", "x"}}).text, R"({"ok":{"s":"x"}})");

    // The markers appear out of order, part 1 before part 0, and each part goes back exactly where
    // its marker stood.
    const std::string text = R"({"token":"t","cmd":"c","args":{"a":")" + part_marker("t", 1) +
                             R"(","l":["x",")" + part_marker("t", 0) + R"("]}})";
    auto m = read_bridge_message(text, "t", {"zero", "one"});
    ASSERT_TRUE(m);
    EXPECT_EQ(args_of(*m), (nlohmann::json{{"a", "one"}, {"l", {"x", "zero"}}}));
    // One part too few or one too many makes the whole message fail to parse.
    for (auto parts : {std::vector<std::string>{"zero"}, std::vector<std::string>{"a", "b", "c"}})
        EXPECT_EQ(error_of(read_bridge_message(text, "t", parts)),
                  "the bridge message does not parse");
    // A message with the wrong token fails on the token check, before any part is matched.
    EXPECT_EQ(error_of(read_bridge_message(text, "u", {"zero", "one"})),
              "commands are accepted only from the app's own pages");
    // Using the same marker twice is refused even though both parts are supplied.
    const std::string twice = R"({"token":"t","cmd":"c","args":[")" + part_marker("t", 0) +
                              R"(",")" + part_marker("t", 0) + R"("]})";
    EXPECT_EQ(error_of(read_bridge_message(twice, "t", {"zero", "one"})),
              "the bridge message does not parse");
}

// Only the corvane scheme with the exact host localhost and no port counts; a path, query or
// fragment may follow.
TEST(BridgeProtocol, OnlyTheAppOriginCounts) {
    for (const char* yes : {"corvane://localhost/index.html", "corvane://localhost",
                            "corvane://localhost?x", "corvane://localhost/#a"})
        EXPECT_TRUE(is_app_origin(yes)) << yes;
    for (const char* no : {"corvane://localhost.evil/", "corvane://localhost:8080/",
                           "https://localhost/", "sstv://localhost/", "about:blank", ""})
        EXPECT_FALSE(is_app_origin(no)) << no;
}

}  // namespace
}  // namespace corvane
