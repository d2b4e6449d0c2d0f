// The modem's rows in the router: argument reading, the order of the checks
// in modem_write, and a whole start, write and stop through the table.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <numeric>

#include "core/base64.hpp"
#include "modem/commands.hpp"
#include "router_harness.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::GatedKeying;
using testing::ModemTest;

class ModemCommands : public ModemTest {
  protected:
    void SetUp() override {
        ModemTest::SetUp();
        host = std::make_unique<test::RouterHarness>(sink);
        host->state.manage(registry);
        register_modem_commands(host->router);
    }
    void TearDown() override {
        host->shutdown();
        ModemTest::TearDown();
    }

    test::Answer call(const std::string& name, json args) {
        return host->call(name, std::move(args));
    }

    std::unique_ptr<test::RouterHarness> host;
};

TEST_F(ModemCommands, WriteChecksThePayloadBeforeTheModem) {
    auto bad = call("modem_write", {{"id", 5}, {"data", "not base64!"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text.rfind("invalid base64: ", 0), 0u) << bad.text;
    auto missing = call("modem_write", {{"id", 5}, {"data", "wAA="}});
    EXPECT_EQ(missing.text, "the audio modem is not running");
    EXPECT_EQ(call("modem_stop", {{"id", 5}}).text, "null");
    EXPECT_EQ(call("modem_capture", {{"id", 5}, {"seconds", 1}}).text,
              "the audio modem is not running");
}

TEST_F(ModemCommands, StartOptionsAreReadStrictly) {
    auto wrong = call("modem_start", {{"options", {{"maximumEffort", "yes"}}}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_NE(wrong.text.find("invalid type: string \"yes\", expected a boolean"),
              std::string::npos)
        << wrong.text;
    auto high = call("modem_start", {{"options", {{"fx25CheckBytes", 256}}}});
    EXPECT_FALSE(high.ok);
    // Both refusals happened before an id was drawn.
    auto started = call("modem_start", {{"options", {{"unknownKey", 1}, {"modemMode", "hf300"}}}});
    ASSERT_TRUE(started.ok) << started.text;
    auto answer = json::parse(started.text);
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(answer["modemMode"], "hf300");
    auto stats = json::parse(call("modem_stats", {{"id", 1}}).text);
    EXPECT_EQ(stats["running"], true);
    EXPECT_EQ(stats["modemMode"], "hf300");
    EXPECT_EQ(stats["inputName"], "Microphone");
    EXPECT_EQ(call("modem_stop", {{"id", 1}}).text, "null");
    EXPECT_TRUE(sink.wait_for("modem-closed", 1, 30s));
}

// Writes that wait for the transmitter wait as queued records: they hold no
// thread, so other commands never wait for the modem, and a stop answers all
// of them before its own answer.
TEST_F(ModemCommands, WaitingWritesHoldNoThreadAndTheStopAnswersThemAll) {
    deps->busy_limit = 600s;
    ASSERT_TRUE(call("modem_start", {{"options", json::object()}}).ok);
    auto m = modem(1);
    // The output takes next to nothing: the first burst stays on the air.
    testing::Trickle output(fake->stream(0));
    std::vector<uint8_t> first{0xC0, 0x02, 0xFF, 0xC0};  // persistence 255: at once
    const auto long_frame = kiss_data(testing::ui_frame(std::string(4000, 'A')));
    first.insert(first.end(), long_frame.begin(), long_frame.end());
    auto on_air = host->start("modem_write", {{"id", 1}, {"data", encode_base64(first)}});
    ASSERT_TRUE(test::eventually([&] { return m->snapshot().transmitting; }));
    const size_t threads = testing::thread_count();

    constexpr size_t kWaiting = 20;
    std::vector<test::PendingAnswer> waiting;
    for (size_t i = 0; i < kWaiting; ++i)
        waiting.push_back(host->start(
            "modem_write",
            {{"id", 1},
             {"data", encode_base64(kiss_data(testing::ui_frame("n" + std::to_string(i))))}}));
    ASSERT_TRUE(test::eventually([&] { return m->snapshot().waiting == kWaiting; }));
    EXPECT_LT(testing::thread_count(), threads + 4) << "a waiting write holds a thread";
    EXPECT_EQ(call("modem_stop", {{"id", 2}}).text, "null");

    EXPECT_EQ(call("modem_stop", {{"id", 1}}).text, "null");
    for (const auto& w : waiting) {
        ASSERT_TRUE(w.ready());
        EXPECT_EQ(w.get().text, "the modem is not running");
    }
    EXPECT_EQ(on_air.get().text, "the modem was stopped");
    EXPECT_EQ(m->snapshot().bursts_sent, 0u);
}

// Writes the page sends back to back go on the air in the order it sent
// them, with the transmitter free or a burst ahead holding it, however the
// workers that decode them are scheduled: here the first one's worker goes
// on only once the second write has reached the modem.
TEST_F(ModemCommands, BackToBackWritesGoOnAirInTheOrderSent) {
    GatedKeying keying;  // holds the burst ahead on the air
    struct Release {
        GatedKeying& k;
        ~Release() { k.release.stop(); }
    } release{keying};
    deps->min_keying_limit = 60s;
    const std::vector<uint8_t> at_once{0xC0, 0x02, 0xFF, 0xC0};  // persistence 255
    auto write_of = [&](const std::string& info) {
        auto data = at_once;
        const auto frame = kiss_data(testing::ui_frame(info));
        data.insert(data.end(), frame.begin(), frame.end());
        return data;
    };
    const auto first = write_of(std::string(400, 'a'));
    const auto second = kiss_data(testing::ui_frame(std::string(20, 'b')));
    std::shared_ptr<PacketModem> m;
    // Writes the modem holds, waiting, on the air, sent or come early.
    auto held = [&] {
        const auto s = m->snapshot();
        return s.waiting + (s.on_air ? 1 : 0) + s.bursts_sent + m->writes_out_of_turn();
    };
    size_t before = 0;
    deps->write_decoded = [&](const std::vector<uint8_t>& data) {
        if (data == first) {
            EXPECT_TRUE(test::eventually([&] { return held() > before; }));
        }
    };
    size_t built = 0;
    for (const bool ahead : {false, true}) {
        if (ahead) deps->open_keying = keying.opener();
        auto started = call("modem_start", {{"options", json::object()}});
        ASSERT_TRUE(started.ok) << started.text;
        const uint32_t id = json::parse(started.text)["id"].get<uint32_t>();
        m = modem(id);
        ASSERT_TRUE(m);
        loops.push_back(
            std::make_unique<testing::LoopBack>(fake->stream(built), fake->stream(built + 1)));
        built += 2;
        std::vector<std::vector<uint8_t>> sent;
        std::optional<test::PendingAnswer> on_air;
        if (ahead) {
            const auto x = write_of("x");
            on_air = host->start("modem_write", {{"id", id}, {"data", encode_base64(x)}});
            ASSERT_TRUE(keying.keyed.wait_for(30s));
            sent.push_back(kiss_data(testing::ui_frame("x")));
        }
        before = held();
        auto a = host->start("modem_write", {{"id", id}, {"data", encode_base64(first)}});
        auto b = host->start("modem_write", {{"id", id}, {"data", encode_base64(second)}});
        sent.push_back(kiss_data(testing::ui_frame(std::string(400, 'a'))));
        sent.push_back(second);
        ASSERT_TRUE(test::eventually([&] { return held() >= before + 2; }));
        keying.release.stop();
        if (on_air) {
            EXPECT_EQ(on_air->get().text, "null");
        }
        EXPECT_EQ(a.get().text, "null");
        EXPECT_EQ(b.get().text, "null");
        // What the modem heard of itself, each frame named by its place in `sent`.
        auto heard = [&] {
            std::vector<size_t> out;
            for (const auto& e : sink.named("modem-data")) {
                if (e.payload["id"] != id) continue;
                size_t n = 0;
                while (n < sent.size() && encode_base64(sent[n]) != e.payload["data"])
                    ++n;
                out.push_back(n);
            }
            return out;
        };
        ASSERT_TRUE(test::eventually([&] { return heard().size() >= sent.size(); }, 30s));
        std::vector<size_t> expected(sent.size());
        std::iota(expected.begin(), expected.end(), size_t{0});
        EXPECT_EQ(heard(), expected) << (ahead ? "behind a burst on the air" : "transmitter free");
        EXPECT_EQ(call("modem_stop", {{"id", id}}).text, "null");
        loops.clear();
    }
}

// A burst short enough to go to the sound server whole, its sound held
// there for two minutes: a stop, by modem_stop or by a page load, ends the
// wait for it at once and the write answers that the modem was stopped.
// The modem's clock stands still, so a stop that waited for the burst to
// let go of the transmitter would wait for ever.
TEST_F(ModemCommands, AStopCutsABurstTheServerHoldsWhole) {
    testing::ManualClock clock;
    deps->clock = clock.modem_clock();
    const std::function<test::PendingAnswer(uint32_t)> stops[] = {
        [&](uint32_t id) {
            return host->start("modem_stop", {{"id", id}});
        },
        [&](uint32_t) {
            return test::PendingAnswer(std::async(std::launch::async, [this] {
                                           stop_modems_for_page_load(*registry);
                                           return test::Answer{true, nullptr, "null", {}};
                                       }).share());
        },
    };
    size_t built = 0;
    for (const auto& stop : stops) {
        auto started = call("modem_start", {{"options", json::object()}});
        ASSERT_TRUE(started.ok) << started.text;
        const uint32_t id = json::parse(started.text)["id"].get<uint32_t>();
        auto m = modem(id);
        auto output = fake->stream(built);  // the output is built first
        built += 2;
        ASSERT_TRUE(m && output);
        std::vector<uint8_t> data{0xC0, 0x02, 0xFF, 0xC0};  // persistence 255: at once
        const auto frame = kiss_data(testing::ui_frame(std::string(200, 'A')));
        data.insert(data.end(), frame.begin(), frame.end());
        auto write = host->start("modem_write", {{"id", id}, {"data", encode_base64(data)}});
        size_t queued = 0;
        ASSERT_TRUE(
            test::eventually([&] { return (queued = m->output().snapshot().queued) > 0; }, 30s));
        render(*output, queued, 120s);
        // The transmitter waits for the drain, which the server holds.
        ASSERT_TRUE(test::eventually([&] {
            auto q = m->output().snapshot();
            return q.queued == 0 && q.drain.has_value();
        }));
        EXPECT_TRUE(m->snapshot().on_air);
        auto stopped = stop(id);
        EXPECT_EQ(stopped.get(30s).text, "null") << "the stop waited for the burst";
        EXPECT_EQ(write.get(30s).text, "the modem was stopped");
        EXPECT_FALSE(m->snapshot().on_air);
        EXPECT_EQ(m->snapshot().bursts_sent, 0u);
        clock.set(clock.now() + 1h);  // lets a stop that waits reach its bound
        stopped.get();
    }
}

}  // namespace
}  // namespace corvane
