/*
 * Tests the registry that lets several named consumers share one listening input per device
 * option, with each input's audio fanned out to every consumer's channel. The fixture's `inputs`
 * list is filled through `join_listen_input` against the fake sound backend, and `capture` pushes
 * 4-sample blocks into the fake stream so that they reach the consumers. The tests check joining
 * and leaving, restarts, failed opens, drop counts, the send slot that silences inputs, and stream
 * failures that close each channel and then call each consumer's failure function once.
 */
#include "sound/listen_inputs.hpp"

#include <gtest/gtest.h>

#include <future>

#include "modem/modem_record.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using testing::endpoint;
using namespace std::chrono_literals;

// An empty id and name select the default device; a device named by id is a different option even
// if it is the same device.
const DeviceOption kDefault{"", ""};

// Records a failure function's calls, and whether the consumer's channel had
// closed by the time it was called. Shared with the function, which runs on
// the link's thread.
struct FailureProbe {
    struct State {
        std::mutex mu;
        std::vector<std::string> reasons;
        // Starts true and is only ANDed, so a single call that finds the channel still open leaves
        // it false for good.
        bool closed_first = true;
        Receiver<AudioBlock>* receiver = nullptr;
        std::promise<void> called;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::future<void> called = state->called.get_future();

    ListenFailure fn() {
        // The lambda holds the shared state, so it stays valid if the link's thread calls it after
        // the probe is gone.
        return [s = state](const std::string& reason) {
            bool first;
            {
                std::lock_guard lock(s->mu);
                if (s->receiver) {
                    std::optional<AudioBlock> b;
                    // Drains whatever was delivered before the failure; the next try_recv must
                    // then report Closed, and Empty would mean the channel was still open when the
                    // consumer was told.
                    while (s->receiver->try_recv(b) == RecvStatus::Received) {
                    }
                    s->closed_first =
                        s->closed_first && s->receiver->try_recv(b) == RecvStatus::Closed;
                }
                s->reasons.push_back(reason);
                first = s->reasons.size() == 1;
            }
            // Set outside the lock and only once, because a promise's value can be set a single
            // time.
            if (first) s->called.set_value();
        };
    }
    void watch(Receiver<AudioBlock>& r) {
        std::lock_guard lock(state->mu);
        state->receiver = &r;
    }
    std::vector<std::string> reasons() {
        std::lock_guard lock(state->mu);
        return state->reasons;
    }
    bool closed_first() {
        std::lock_guard lock(state->mu);
        return state->closed_first;
    }
    size_t calls() { return reasons().size(); }
};

class Listen : public testing::FakeSound {
  protected:
    void TearDown() override {
        // Released before the base teardown so the links close their fake streams while the fake
        // still exists.
        inputs.reset();  // stops whatever is still open
        FakeSound::TearDown();
    }

    JoinedInput join(const DeviceOption& d, const std::string& name, ListenFailure f = nullptr) {
        auto r = join_listen_input(inputs, d, name, std::move(f));
        EXPECT_TRUE(r) << r.error();
        return std::move(r).value();
    }

    void capture(size_t n, float value = 0.5f) {
        // With `fake_streams` at 1 this captures into stream 0; an ASSERT failing here returns
        // from this helper only, not from the test.
        auto s = fake->stream(fake_streams - 1);
        std::vector<float> buf(4, value);
        for (size_t i = 0; i < n; ++i)
            ASSERT_TRUE(s->capture(buf.data(), buf.size()));
    }

    // Counts the inputs currently open; an input leaves this list when its last consumer is
    // removed or its stream fails.
    size_t inputs_open() { return inputs->inputs.size(); }

    std::shared_ptr<ListenInputs> inputs = new_listen_inputs();
    size_t fake_streams = 1;
};

TEST_F(Listen, OneDeviceIsSharedBySstvAndCw) {
    auto sstv = join(kDefault, "sstv");
    EXPECT_FALSE(sstv.joined);
    EXPECT_EQ(sstv.device_name, "Microphone");
    EXPECT_EQ(sstv.rate, 48000u);
    auto cw = join(kDefault, "cw");
    EXPECT_TRUE(cw.joined);
    EXPECT_EQ(cw.device_name, "Microphone");
    EXPECT_EQ(cw.rate, 48000u);
    // One link: one "modem-audio" and one "listen-input" thread.
    EXPECT_EQ(fake->open_streams(), 1u);
    EXPECT_EQ(testing::thread_count(), baseline + 2);

    capture(1);
    // Both consumers receive the same block from the one shared stream.
    EXPECT_EQ(sstv.blocks.recv(), AudioBlock(4, 0.5f));
    EXPECT_EQ(cw.blocks.recv(), AudioBlock(4, 0.5f));

    // The last consumer to leave stops the input; no failure is reported.
    remove_listen_consumer(*inputs, "sstv");
    EXPECT_EQ(inputs_open(), 1u);
    remove_listen_consumer(*inputs, "cw");
    EXPECT_EQ(inputs_open(), 0u);
    EXPECT_FALSE(sstv.blocks.recv());
    EXPECT_FALSE(cw.blocks.recv());
    EXPECT_TRUE(testing::threads_back_to(baseline));
    EXPECT_EQ(fake->open_streams(), 0u);
}

TEST_F(Listen, TheDefaultAndTheSameDeviceByIdAreOpenedApart) {
    auto sstv = join(kDefault, "sstv");
    auto cw = join({"pulse:mic", ""}, "cw");
    EXPECT_FALSE(cw.joined);
    EXPECT_EQ(fake->open_streams(), 2u);
    EXPECT_EQ(inputs_open(), 2u);
}

TEST_F(Listen, ARestartReopensUnderANewIdUnlessShared) {
    auto first = join(kDefault, "sstv");
    auto again = join(kDefault, "sstv");
    EXPECT_FALSE(again.joined);
    // Joining again under the same name removes the old consumer, so its channel is closed and
    // recv gives an empty optional.
    EXPECT_FALSE(first.blocks.recv());  // the old consumer was removed
    // The old input's link closes its stream on its own thread.
    EXPECT_TRUE(test::eventually([&] { return fake->stream(0)->closed(); }));
    EXPECT_FALSE(fake->stream(1)->closed());
    {
        const auto open = inputs->inputs.snapshot();
        ASSERT_EQ(open.size(), 1u);
        // The first input took id 1, so the reopened one carries id 2.
        EXPECT_EQ(open[0].first, 2u);
    }
    auto cw = join(kDefault, "cw");
    auto third = join(kDefault, "sstv");
    // Joining "cw" made id 2 shared, so restarting "sstv" joins it instead of reopening, and
    // stream 1 stays open.
    EXPECT_TRUE(third.joined);  // CW kept the input open
    EXPECT_FALSE(fake->stream(1)->closed());
}

TEST_F(Listen, AFailedOpenLeavesTheListAsItWasButUsesAnId) {
    FailureProbe probe;
    auto r = join_listen_input(inputs, {"pulse:gone", "Headset"}, "sstv", probe.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the sound input device \"Headset\" is not connected");
    EXPECT_EQ(inputs_open(), 0u);
    join(kDefault, "sstv");
    // The failed open consumed id 1 while leaving the list empty, so the next input gets id 2.
    EXPECT_EQ(inputs->inputs.snapshot().at(0).first, 2u);
    EXPECT_EQ(probe.calls(), 0u);
}

TEST_F(Listen, DroppedChunksAreTheConsumersPlusTheLinks) {
    auto sstv = join(kDefault, "sstv");
    auto cw = join(kDefault, "cw");
    capture(260);
    // The fan-out thread delivers behind the capture: wait until it took
    // every block the link did not drop.
    auto input = inputs->inputs.snapshot().at(0).second;
    // Every captured block is either taken by the fan-out thread or dropped by the link, so the
    // sum reaches 260 once delivery has caught up.
    ASSERT_TRUE(test::eventually(
        [&] { return input.consumers->taken.load() + input.dropped() >= 260; }, 30s));
    EXPECT_EQ(consumer_dropped_chunks(*inputs, "sstv"), 4u);
    EXPECT_EQ(consumer_dropped_chunks(*inputs, "cw"), 4u);
    // A name with no consumer counts 0 rather than failing.
    EXPECT_EQ(consumer_dropped_chunks(*inputs, "other"), 0u);

    // The link's own count is added in.
    auto fixed = new_listen_inputs();
    // This opener reports a constant 3 dropped by the link, so with no consumer drops "cw" counts
    // exactly 3.
    fixed->opener = [](const DeviceOption&, ListenExit) -> Result<OpenedInput> {
        auto [tx, rx] = make_channel<AudioBlock>(1);
        return OpenedInput{std::move(rx), "Fixed", [] {}, [] { return 3u; }, 8000};
    };
    auto joined = join_listen_input(fixed, kDefault, "cw", nullptr);
    ASSERT_TRUE(joined);
    EXPECT_EQ(consumer_dropped_chunks(*fixed, "cw"), 3u);
    remove_listen_consumer(*fixed, "cw");
}

TEST_F(Listen, TheSendSlotHoldsOneSendAndSilencesTheInputs) {
    auto sstv = join(kDefault, "sstv");
    auto picture = claim_send_slot(inputs, "a picture");
    ASSERT_TRUE(picture);
    auto cw = claim_send_slot(inputs, "CW");
    ASSERT_FALSE(cw);
    EXPECT_EQ(cw.error(), "a picture is being sent");

    capture(3, 0.25f);
    // The fan-out thread must have taken the three before the slot is freed.
    auto list = inputs->inputs.snapshot().at(0).second.consumers;
    // Without this wait the release could come before the fan-out thread took the blocks, and they
    // would be delivered.
    ASSERT_TRUE(test::eventually([&] { return list->taken.load() >= 3; }, 30s));
    std::optional<AudioBlock> none;
    EXPECT_EQ(sstv.blocks.try_recv(none), RecvStatus::Empty);
    release_send_slot(std::move(picture).value());
    capture(1, 0.75f);
    // Only the block after the release arrives; the three before are gone, uncounted.
    EXPECT_EQ(sstv.blocks.recv(), AudioBlock(4, 0.75f));
    EXPECT_EQ(consumer_dropped_chunks(*inputs, "sstv"), 0u);

    {
        auto held = claim_send_slot(inputs, "CW");
        ASSERT_TRUE(held);
        EXPECT_EQ(claim_send_slot(inputs, "a picture").error(), "CW is being sent");
    }
    // A guard dropped without release frees the slot too.
    EXPECT_TRUE(claim_send_slot(inputs, "a picture"));
    EXPECT_FALSE(inputs->transmitting->load());
}

TEST_F(Listen, AStreamErrorTellsEveryConsumerOnceAfterItsChannelClosed) {
    FailureProbe sstv_probe, cw_probe;
    auto sstv = join(kDefault, "sstv", sstv_probe.fn());
    auto cw = join(kDefault, "cw", cw_probe.fn());
    sstv_probe.watch(sstv.blocks);
    cw_probe.watch(cw.blocks);
    fake->stream(0)->report({StreamErrorKind::Other, "Entity killed"});
    ASSERT_EQ(sstv_probe.called.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(cw_probe.called.wait_for(30s), std::future_status::ready);
    // The reason names the device and appends the stream's own error text.
    const std::string reason = "the sound input \"Microphone\" stopped: Entity killed";
    EXPECT_EQ(sstv_probe.reasons(), std::vector<std::string>{reason});
    EXPECT_EQ(cw_probe.reasons(), std::vector<std::string>{reason});
    EXPECT_TRUE(sstv_probe.closed_first());
    EXPECT_TRUE(cw_probe.closed_first());
    // A failed input is removed from the list and its threads end, so a later join opens the
    // device again.
    EXPECT_EQ(inputs_open(), 0u);
    EXPECT_TRUE(testing::threads_back_to(baseline));

    // A later join opens the device again.
    auto again = join(kDefault, "sstv");
    EXPECT_FALSE(again.joined);
    EXPECT_EQ(sstv_probe.calls(), 1u);
}

TEST_F(Listen, ARemovedConsumerIsNeverToldOfAFailure) {
    FailureProbe sstv_probe, cw_probe;
    auto sstv = join(kDefault, "sstv", sstv_probe.fn());
    auto cw = join(kDefault, "cw", cw_probe.fn());
    remove_listen_consumer(*inputs, "sstv");
    fake->stream(0)->report({StreamErrorKind::Other, "gone"});
    ASSERT_EQ(cw_probe.called.wait_for(30s), std::future_status::ready);
    // "sstv" left before the error, so only the remaining consumer's function runs.
    EXPECT_EQ(sstv_probe.calls(), 0u);
}

TEST(FindModem, GivesTheRunningModemsRecord) {
    ModemRegistry modems;
    auto modem = std::make_shared<Modem>();
    // Files modem 3 under the current generation; a lookup of any other number gets the "not
    // running" text.
    ASSERT_TRUE(modems.modems.file(3, modem, modems.modems.generation(), "refused"));
    auto found = find_modem(modems, 3);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get(), modem.get());
    auto missing = find_modem(modems, 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the audio modem is not running");
}

}  // namespace
}  // namespace corvane
