// The listener on a shared listening input that SSTV and CW both run, on
// the fake sound backend: its start, its slot, its stop and its input's
// failure, with a test area whose thread only counts what it hears.

#include "sound/input_listener.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <thread>

#include "core/recording_event_sink.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using testing::endpoint;
using namespace std::chrono_literals;

// What a test listener's thread shares with the test.
struct Heard {
    std::atomic<size_t> blocks{0};
    std::atomic<uint32_t> rate{0};
    std::atomic<bool> ended{false};
    std::string thread;  // its thread's name, set before the first block is counted
    std::promise<void> first;
    std::future<void> first_heard = first.get_future();
    // Called when its channel has closed, before its thread ends.
    std::function<void()> at_end;

    size_t snapshot() const { return blocks.load(); }
};

using Slot = ListenerSlot<Heard>;

class InputListenerTest : public testing::FakeSound {
  protected:
    void SetUp() override {
        FakeSound::SetUp();
        fake->set_endpoints({endpoint("mic", "Microphone", Flow::Capture),
                             endpoint("mic2", "Line In", Flow::Capture)});
        fake->set_default(Flow::Capture, "mic");
    }
    void TearDown() override {
        slots.clear();
        inputs.reset();
        FakeSound::TearDown();
    }

    // A slot owned as a manager owns its own, for one area.
    std::shared_ptr<Slot> slot(const std::string& consumer) {
        slots.push_back(std::make_shared<Slot>(ListenerArea{consumer, "Test", consumer + "-read"}));
        return slots.back();
    }

    // Starts a listener whose thread counts blocks; `joined` sees what it joined.
    Result<bool> start(const std::shared_ptr<Slot>& to, const std::shared_ptr<Heard>& heard,
                       const DeviceOption& request = {},
                       std::function<void(const JoinedInput&)> joined = nullptr) {
        return start_input_listener(
            to, inputs, request, "microphone", heard, events.fn(),
            [&](const JoinedInput& j) {
                if (joined) joined(j);
            },
            [heard](Receiver<AudioBlock> blocks, uint32_t rate) {
                heard->rate = rate;
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                heard->thread = name;
                while (auto block = blocks.recv())
                    if (heard->blocks.fetch_add(1) == 0) heard->first.set_value();
                if (heard->at_end) heard->at_end();
                heard->ended = true;
            });
    }

    // A listener made by hand over a consumer joined under `name`.
    std::unique_ptr<InputListener<Heard>> listener(const std::string& name,
                                                   const std::shared_ptr<Heard>& heard) {
        auto joined = join_listen_input(inputs, {}, name, nullptr);
        EXPECT_TRUE(joined) << joined.error();
        auto made = std::make_unique<InputListener<Heard>>(inputs, joined->consumer, "microphone",
                                                           DeviceOption{}, heard, joined->rate);
        auto started =
            made->start(name + "-read", [heard, blocks = std::move(joined->blocks)]() mutable {
                while (blocks.recv()) {
                }
                if (heard->at_end) heard->at_end();
                heard->ended = true;
            });
        EXPECT_TRUE(started) << started.error();
        return made;
    }

    bool listening(Slot& s) {
        return s.read([](const auto* l) { return l && l->listening(); });
    }

    void capture(size_t stream) {
        std::vector<float> buf(480, 0.5f);
        ASSERT_TRUE(fake->stream(stream)->capture(buf.data(), buf.size()));
    }

    struct Events {
        RecordingEventSink sink;
        EventFn fn() {
            return [this](std::string_view name, nlohmann::ordered_json payload) {
                sink.emit(name, std::move(payload));
            };
        }
    } events;
    std::shared_ptr<ListenInputs> inputs = new_listen_inputs();
    std::vector<std::shared_ptr<Slot>> slots;
};

// A start joins its input under the area's name and runs the area's thread
// by its name; the stop leaves the input and returns once the thread ended.
TEST_F(InputListenerTest, AStartRunsTheAreasThreadUntilItsStop) {
    auto s = slot("test");
    auto heard = std::make_shared<Heard>();
    std::optional<std::string> device;
    auto r = start(s, heard, {}, [&](const JoinedInput& j) { device = j.device_name; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(device, "Microphone");
    EXPECT_TRUE(listening(*s));

    capture(0);
    ASSERT_EQ(heard->first_heard.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(heard->rate.load(), 48000u);
    EXPECT_EQ(heard->thread, "test-read");
    auto seen = s->snapshot(*inputs);
    EXPECT_TRUE(seen.listening);
    EXPECT_EQ(seen.source, "microphone");
    EXPECT_EQ(seen.reading, 1u);
    EXPECT_EQ(seen.dropped, 0u);

    s->stop(*inputs).reset();
    EXPECT_TRUE(heard->ended.load()) << "the drop returned before the thread ended";
    seen = s->snapshot(*inputs);
    EXPECT_FALSE(seen.listening);
    EXPECT_EQ(seen.source, "");
    EXPECT_EQ(seen.reading, 0u);
    EXPECT_TRUE(inputs->inputs.empty());
    EXPECT_TRUE(events.sink.events().empty());

    // A device that is not there: the area's text, and nothing is filed.
    auto missing = start(s, std::make_shared<Heard>(), {"pulse:gone", "Headset"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Could not listen for Test: the sound input device \"Headset\" is not connected");
    EXPECT_FALSE(listening(*s));
}

// A listener that leaves the slot, replaced while its consumer is still on
// the input (two starts that both opened it) or stopped, is handed back and
// ends once the slot's lock is free: its thread may take that lock on its
// way out, as the area's statistics do. A consumer that replaced it stays.
TEST_F(InputListenerTest, ALeavingListenerEndsOutsideTheSlotsLock) {
    struct Case {
        const char* name;
        bool replaced;  // by a later filing; else stopped
    };
    for (const Case& c : {Case{"replaced", true}, Case{"stopped", false}}) {
        SCOPED_TRACE(c.name);
        auto s = slot("test");
        auto old_heard = std::make_shared<Heard>();
        auto new_heard = std::make_shared<Heard>();
        auto lock_free = std::make_shared<std::atomic<bool>>(false);
        old_heard->at_end = [weak = std::weak_ptr<Slot>(s), lock_free] {
            // The lock is taken on a thread of its own that shares what it
            // touches: a held lock then fails the test instead of hanging it.
            auto taken = std::make_shared<std::promise<void>>();
            auto answered = taken->get_future();
            std::thread([slot = weak.lock(), taken] {
                if (slot) slot->read([](const auto*) { return 0; });
                taken->set_value();
            }).detach();
            lock_free->store(answered.wait_for(30s) == std::future_status::ready);
        };
        auto old_listener = listener("test", old_heard);
        ASSERT_TRUE(s->file(std::move(old_listener)).filed);

        std::unique_ptr<InputListener<Heard>> gone;
        std::optional<uint64_t> new_consumer;
        if (c.replaced) {
            auto new_listener = listener("test-2", new_heard);
            new_consumer = new_listener->consumer();
            auto filed = s->file(std::move(new_listener));
            EXPECT_TRUE(filed.filed);
            gone = std::move(filed.displaced);
            EXPECT_FALSE(old_heard->ended.load()) << "the slot ended what it hands back";
        } else {
            gone = s->stop(*inputs);
        }
        EXPECT_TRUE(gone) << "the slot did not hand the listener back";
        gone.reset();
        EXPECT_TRUE(old_heard->ended.load());
        EXPECT_TRUE(lock_free->load()) << "the listener was stopped under the slot's lock";
        EXPECT_EQ(listening(*s), c.replaced);
        if (new_consumer) {
            EXPECT_FALSE(new_heard->ended.load());
            EXPECT_TRUE(has_listen_consumer(*inputs, *new_consumer));
            s->stop(*inputs).reset();
            EXPECT_TRUE(new_heard->ended.load());
        }
        EXPECT_TRUE(inputs->inputs.empty());
    }
}

// A stop that comes between a start's join and its filing removes the
// consumer; the start then ends its listener itself and files nothing.
TEST_F(InputListenerTest, AStopDuringTheStartLeavesNothingRunning) {
    auto s = slot("test");
    auto heard = std::make_shared<Heard>();
    auto r = start(s, heard, {}, [&](const JoinedInput&) { s->stop(*inputs).reset(); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(heard->ended.load());
    EXPECT_FALSE(listening(*s));
    EXPECT_TRUE(inputs->inputs.empty());
}

// Dropping a listener leaves the input by its own consumer's id: one that
// replaced it under its name stays, and so does that one's channel.
TEST_F(InputListenerTest, ADroppedListenerLeavesOnlyItsOwnConsumer) {
    auto first_heard = std::make_shared<Heard>();
    auto first = listener("test", first_heard);
    auto again = join_listen_input(inputs, {}, "test", nullptr);  // replaces it under "test"
    ASSERT_TRUE(again) << again.error();
    ASSERT_FALSE(again->joined);  // its input was reopened for it
    first.reset();
    EXPECT_TRUE(first_heard->ended.load());
    EXPECT_TRUE(has_listen_consumer(*inputs, again->consumer));
    capture(1);
    std::optional<AudioBlock> block;
    ASSERT_EQ(again->blocks.recv_for(30s, block), RecvStatus::Received);
    EXPECT_EQ(block, AudioBlock(480, 0.5f));

    // Dropped with its consumer still there: the drop closes its channel.
    auto second_heard = std::make_shared<Heard>();
    auto second = listener("other", second_heard);
    const uint64_t consumer = second->consumer();
    second.reset();
    EXPECT_TRUE(second_heard->ended.load());
    EXPECT_FALSE(has_listen_consumer(*inputs, consumer));
    EXPECT_TRUE(has_listen_consumer(*inputs, again->consumer));
}

// A failing input ends only the listener on it, with one "stopped" event of
// its area; a listener started after the failure stays.
TEST_F(InputListenerTest, AFailingInputStopsOnlyItsListener) {
    auto a = slot("a");
    auto b = slot("b");
    auto a_heard = std::make_shared<Heard>();
    auto b_heard = std::make_shared<Heard>();
    ASSERT_TRUE(start(a, a_heard));
    ASSERT_TRUE(start(b, b_heard, {"pulse:mic2", ""}));
    fake->stream(0)->report({StreamErrorKind::Other, "Entity killed"});
    ASSERT_TRUE(events.sink.wait_for("a-stopped", 1, 30s));
    EXPECT_EQ(events.sink.named("a-stopped")[0].text,
              R"({"reason":"the sound input \"Microphone\" stopped: Entity killed"})");
    EXPECT_FALSE(listening(*a));
    ASSERT_TRUE(test::eventually([&] { return a_heard->ended.load(); }));
    EXPECT_TRUE(listening(*b));

    auto again = std::make_shared<Heard>();
    ASSERT_TRUE(start(a, again));
    fake->stream(1)->report({StreamErrorKind::Other, "unplugged"});
    ASSERT_TRUE(events.sink.wait_for("b-stopped", 1, 30s));
    EXPECT_FALSE(listening(*b));
    EXPECT_TRUE(listening(*a));
    EXPECT_EQ(events.sink.named("a-stopped").size(), 1u);
    EXPECT_EQ(events.sink.named("b-stopped").size(), 1u);
    EXPECT_EQ(events.sink.events().size(), 2u);
}

}  // namespace
}  // namespace corvane
