#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sound/pump.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
const std::string kStall = "the sound output stopped taking audio during the transmission";

// A 48 kHz mono F32 output driven by hand, with the pump on its own thread.
class Pump : public ::testing::Test {
  protected:
    Pump() : state{queue, 1, 48000.0, 0} {}

    void run(BlockSource source, std::chrono::nanoseconds lead = 500ms) {
        result = std::async(std::launch::async, [this, source = std::move(source), lead] {
            return pump_playback(*queue, 48000, source, stop.get_token(), lead);
        });
    }
    bool done(std::chrono::milliseconds wait = 0ms) {
        return result.wait_for(wait) == std::future_status::ready;
    }
    std::vector<float> render(size_t samples, std::chrono::nanoseconds latency = 0ns) {
        std::vector<float> out(samples, 0.0f);
        auto now = MonoClock::now();
        output_callback<SampleFormat::F32>(state, out.data(), out.size(), {now, now + latency});
        return out;
    }
    size_t unplayed() {
        const auto s = queue->snapshot();
        return s.queued - s.read_position;
    }
    bool finished() { return queue->snapshot().finished; }
    void expect_reset() {
        const auto s = queue->snapshot();
        EXPECT_EQ(s.queued, 0u);
        EXPECT_EQ(s.read_position, 0u);
        EXPECT_FALSE(s.active);
        EXPECT_FALSE(s.finished);
    }

    std::shared_ptr<PlayQueue> queue = std::make_shared<PlayQueue>();
    OutputCallbackState state;
    std::stop_source stop;
    std::atomic<int> asked{0};
    std::future<Result<bool>> result;
};

TEST_F(Pump, KeepsAtMostTheLeadQueuedThenStops) {
    // 0.5 s at 48 kHz: another block only while fewer than 24000 wait.
    std::atomic<size_t> most_waiting{0};
    run([this, &most_waiting]() -> std::optional<AudioBlock> {
        ++asked;
        const size_t waiting = unplayed();
        if (waiting > most_waiting.load()) most_waiting = waiting;
        return AudioBlock(1000, 0.25f);
    });
    ASSERT_TRUE(test::eventually([&] { return unplayed() >= 24000; }, 30s));
    EXPECT_EQ(unplayed(), 24000u);
    render(4800);
    ASSERT_TRUE(test::eventually([&] { return unplayed() >= 24000; }, 30s));
    // The played part went when the next block was appended.
    EXPECT_EQ(queue->snapshot().queued, 24200u);
    stop.request_stop();
    ASSERT_TRUE(done(30s));
    // The pump has returned: its count of blocks is final.
    EXPECT_EQ(asked.load(), 29);
    EXPECT_LT(most_waiting.load(), 24000u);
    auto r = result.get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    expect_reset();
}

TEST_F(Pump, StopBeforeTheCallAsksNothing) {
    stop.request_stop();
    run([this]() -> std::optional<AudioBlock> {
        ++asked;
        return AudioBlock(10);
    });
    auto r = result.get();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(asked.load(), 0);
    expect_reset();
}

TEST_F(Pump, ARecordedFailureIsAnsweredAndTheQueueLeftAlone) {
    ASSERT_TRUE(queue->queue_whole({1, 2, 3}));
    set_link_failure(*queue, "this link has no sound output");
    run([]() -> std::optional<AudioBlock> { return AudioBlock(10); });
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "this link has no sound output");
    EXPECT_EQ(queue->snapshot().queued, 3u);
}

TEST_F(Pump, PlaysEverySampleInOrderAndWaitsForTheDrain) {
    int next = 0;
    run([&]() -> std::optional<AudioBlock> {
        if (next == 10 * 480) return std::nullopt;
        AudioBlock b(480);
        for (auto& s : b)
            s = static_cast<float>(next++) / 8192.0f;
        return b;
    });
    std::vector<float> heard;
    // A device faster than real time, with 20 ms of latency.
    while (!done()) {
        auto out = render(256, 20ms);
        heard.insert(heard.end(), out.begin(), out.end());
        std::this_thread::sleep_for(1ms);
    }
    auto r = result.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    // Silence before the first block and after the last: find the sound in between.
    auto first = std::find_if(heard.begin(), heard.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, heard.end());
    --first;  // the first sample is 0
    for (int i = 0; i < 4800; ++i)
        ASSERT_EQ(first[i], static_cast<float>(i) / 8192.0f) << i;
}

TEST_F(Pump, ASourceThatEndsAtOnceAnswersAfterTheDeviceLatency) {
    run([]() -> std::optional<AudioBlock> { return std::nullopt; });
    // Wait for finished, then one callback with 40 ms of latency sets the drain instant.
    ASSERT_TRUE(test::eventually([&] { return finished(); }, 30s));
    auto start = MonoClock::now();
    render(480, 40ms);
    auto r = result.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_GE(MonoClock::now() - start, 70ms);  // latency + the 30 ms margin
}

TEST_F(Pump, StopLinkWakesTheDrainWaitWithItsText) {
    run([]() -> std::optional<AudioBlock> { return std::nullopt; });
    // In the drain wait, whose own end would be the stall text.
    ASSERT_TRUE(test::eventually([&] { return finished(); }, 30s));
    set_link_failure(*queue, "the modem was stopped");
    ASSERT_TRUE(done(30s));
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the modem was stopped");
}

TEST_F(Pump, AnOutputThatStopsTakingAudioStalls) {
    run([]() -> std::optional<AudioBlock> { return AudioBlock(480, 0.5f); });
    ASSERT_TRUE(test::eventually([&] { return unplayed() >= 24000; }, 30s));
    render(480);
    EXPECT_FALSE(done(1900ms));  // the last progress was 2 s ago only now
    ASSERT_TRUE(done(30s));
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kStall);
    expect_reset();
}

TEST_F(Pump, EmptyBlocksAreNoProgress) {
    bool first = true;
    run([&]() -> std::optional<AudioBlock> {
        if (first) {
            first = false;
            return AudioBlock(480, 0.5f);
        }
        std::this_thread::sleep_for(1ms);
        return AudioBlock{};
    });
    ASSERT_TRUE(done(30s));
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kStall);
    expect_reset();
}

// A whole burst's sound that the output stops taking, or never takes (a
// hung sound server), fails 2 s after the output last took any, as a
// pump's room wait does, and not at the drain's bound: twice the burst's
// length plus 1 s, here 20 minutes, that a keyed transmitter would stay on.
TEST_F(Pump, AWholeBurstTheOutputStopsTakingStalls) {
    for (const size_t taken : {size_t{0}, size_t{480}}) {
        stop = std::stop_source();
        struct StopAtEnd {  // a failed row's drain ends too
            std::stop_source& s;
            ~StopAtEnd() { s.request_stop(); }
        } at_end{stop};
        result = std::async(std::launch::async, [this] {
            return queue->play_and_drain(std::vector<float>(600000, 0.5f), 1000, stop.get_token());
        });
        ASSERT_TRUE(test::eventually([&] { return unplayed() > 0 || done(); }, 30s));
        if (taken > 0) render(taken);
        ASSERT_TRUE(done(30s)) << "the drain waits for its bound, " << taken << " taken";
        auto r = result.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kStall);
        expect_reset();
    }
}

// An output that reports how far its device has played is judged by those
// reports alone. One that goes on taking sound ahead of a device that has
// stopped (libpulse hands sound over on its own estimate while the server is
// stopped), and a burst the server holds whole, to be heard in an hour, both
// stall 2 s after the last report, while the output is still taking sound.
TEST_F(Pump, AnOutputWhoseReportsStopStallsWhileItStillTakes) {
    for (const bool whole : {false, true}) {
        stop = std::stop_source();
        struct StopAtEnd {  // a failed row's pump ends too
            std::stop_source& s;
            ~StopAtEnd() { s.request_stop(); }
        } at_end{stop};
        if (whole) {
            result = std::async(std::launch::async, [this] {
                return queue->play_and_drain(std::vector<float>(4800, 0.5f), 48000,
                                             stop.get_token());
            });
        } else {
            run([]() -> std::optional<AudioBlock> { return AudioBlock(480, 0.5f); });
        }
        ASSERT_TRUE(test::eventually([&] { return unplayed() > 0 || done(); }, 30s));
        render(whole ? 4800 : 480, 1h);
        output_callback<SampleFormat::F32>(state, nullptr, 0, {});  // played further
        const auto give_up = MonoClock::now() + 30s;
        while (!done(1ms) && MonoClock::now() < give_up)
            render(480, 1h);
        ASSERT_TRUE(done()) << (whole ? "held whole" : "pumped") << ": no stall within 30 s";
        auto r = result.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kStall);
        expect_reset();
    }
}

// A send's own stop ends its drain at once, while its link plays on: sound
// still to be taken, and sound the server holds whole until its drain
// instant an hour away.
TEST_F(Pump, AStopEndsTheDrainAlsoOfSoundTheServerHolds) {
    for (const bool held : {false, true}) {
        stop = std::stop_source();
        result = std::async(std::launch::async, [this] {
            return queue->play_and_drain(std::vector<float>(4800, 0.5f), 48000, stop.get_token());
        });
        ASSERT_TRUE(test::eventually([&] { return unplayed() > 0 || done(); }, 30s));
        if (held) {
            render(4800, 1h);
            ASSERT_TRUE(queue->snapshot().drain);
        }
        stop.request_stop();
        ASSERT_TRUE(done(30s)) << (held ? "held by the server" : "still to be taken");
        auto r = result.get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(*r);
        expect_reset();
    }
}

TEST_F(Pump, NoDrainInstantByTheDeadlineStalls) {
    bool given = false;
    run([&]() -> std::optional<AudioBlock> {
        if (given) return std::nullopt;
        given = true;
        return AudioBlock(24000, 0.5f);
    });
    // 0.5 s queued: the deadline is 2 x 0.5 s + 1 s after the source ended.
    EXPECT_FALSE(done(1800ms));
    ASSERT_TRUE(done(30s));
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kStall);
    expect_reset();
}

}  // namespace
}  // namespace corvane
