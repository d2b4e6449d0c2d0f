#include "window/event_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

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
    void run() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mu);
                if (queue.empty()) return;
                fn = std::move(queue.front());
                queue.pop_front();
            }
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
    EXPECT_EQ(loop.queue.size(), 1u);
    loop.run();
    ASSERT_EQ(scripts.size(), 1u);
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
    queue.emit("a", {{"s", "</script>\xff"}});
    loop.run();
    queue.emit("b", nullptr);
    loop.run();
    EXPECT_EQ(scripts.size(), 2u);
    EXPECT_NE(scripts[0].find(R"(["a",{"s":"</script>)"), std::string::npos);
    EXPECT_NE(scripts[1].find(R"(["b",null])"), std::string::npos);
    queue.emit("c", 1);
    queue.close();
    queue.emit("d", 1);
    loop.run();
    EXPECT_EQ(scripts.size(), 2u);
}

TEST(BridgeProtocol, MessagesAndEnvelopes) {
    auto ok = read_bridge_message(R"({"token":"t","cmd":"kv_all","args":{"a":1}})", "t");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cmd, "kv_all");
    EXPECT_EQ(ok->args.dump(), R"({"a":1})");
    for (const char* bad : {R"({"token":"x","cmd":"kv_all"})", R"({"cmd":"kv_all"})",
                            R"({"token":"t"})", "not json", R"(["t","kv_all"])"})
        EXPECT_FALSE(read_bridge_message(bad, "t")) << bad;
    EXPECT_EQ(answer_envelope({{"v", 1}}), R"({"ok":{"v":1}})");
    EXPECT_EQ(error_envelope("failed \"x\""), R"({"err":"failed \"x\""})");
}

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
