/*
 * Tests start_sound_link on the fake backend. It checks which opening failure gives which text and
 * leaves which backend calls in the log, the order in which streams are built and played, and what
 * the link reports about them. It also checks how a link ends: by stop_link, by dropping or
 * overwriting its last handle, or by a stream error. In every case the ending runs at most once
 * and threads return to the baseline. EndingProbe captures the reason an ending got, and the last
 * fixture connects the link's end to a registry modem through modem_ending.
 */
#include <gtest/gtest.h>

#include <future>

#include "modem/modem_record.hpp"
#include "sound/sound_link.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using testing::endpoint;
using testing::FakeSound;
using namespace std::chrono_literals;

// Records what an ending was given, once. Its state is shared with the
// ending, which may still be returning on the link's thread.
struct EndingProbe {
    // Owned through a shared_ptr held by the ending too, so the probe may be destroyed while the
    // link's thread is still inside the ending.
    struct State {
        std::promise<std::optional<std::string>> promise;
        std::atomic<int> calls{0};
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::future<std::optional<std::string>> future = state->promise.get_future();

    LinkEnding ending() {
        return [s = state](const std::optional<std::string>& reason) {
            // Only the first call fulfils the promise, since a second set_value would throw. calls
            // still counts every call, which is how tests check for exactly one.
            if (s->calls++ == 0) s->promise.set_value(reason);
        };
    }
    int calls() const { return state->calls.load(); }
    std::optional<std::string> wait() {
        // Bounded so a missing ending fails the test instead of hanging it. get() may be called
        // only once per future.
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        return future.get();
    }
};

// An empty string stands for no recorded failure, so texts compare directly.
std::string failure_of(PlayQueue& q) {
    return q.failure().value_or("");
}

class Links : public FakeSound {};

// Output is built and played before input. A failure closes whatever was already played and
// nothing else. A failed output build logs only the build. A failed output start logs build, play,
// close. A failed input build also closes the started output. Every case must leave no stream
// open, no extra thread and an ending that never ran.
TEST_F(Links, OpeningFailuresTheirTextsAndTheOpenOrder) {
    struct Case {
        const char* what;
        std::function<void(FakeEndpoint& mic, FakeEndpoint& spk)> setup;
        bool input, output;
        std::string want;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"nothing asked", [](auto&, auto&) {}, false, false, "nothing to open", {}},
        {"input not found",
         [](auto& mic, auto&) { mic.findable = false; },
         true,
         true,
         "the sound input device \"pulse:mic\" is not connected",
         {}},
        {"output config",
         [](auto&, auto& spk) { spk.config_error = "no config"; },
         true,
         true,
         "could not open \"Speakers\" for transmitting: no config",
         {}},
        {"output format",
         [](auto&, auto& spk) {
             // A config without a usable format: the error quotes its format name.
             spk.config.format.reset();
             spk.config.format_name = "dsd_u8";
         },
         false,
         true,
         "could not open \"Speakers\" for transmitting: a sample format this cannot use (dsd_u8)",
         {}},
        {"output build",
         [](auto&, auto& spk) { spk.build_error = "busy"; },
         true,
         true,
         "could not open \"Speakers\" for transmitting: busy",
         {"build output spk"}},
        {"output start",
         [](auto&, auto& spk) { spk.play_error = "refused"; },
         true,
         true,
         "could not start \"Speakers\": refused",
         {"build output spk", "play output spk", "close output spk"}},
        {"input build drops the started output",
         [](auto& mic, auto&) { mic.build_error = "in use"; },
         true,
         true,
         "could not open \"Microphone\" for listening: in use",
         {"build output spk", "play output spk", "build input mic", "close output spk"}},
        {"input start",
         [](auto& mic, auto&) { mic.play_error = "gone"; },
         true,
         false,
         "could not start \"Microphone\": gone",
         {"build input mic", "play input mic", "close input mic"}},
    };
    for (const auto& c : cases) {
        auto mic = endpoint("mic", "Microphone", Flow::Capture);
        auto spk = endpoint("spk", "Speakers", Flow::Render);
        c.setup(mic, spk);
        // A fresh backend per case keeps each case's log separate.
        auto backend = std::make_shared<FakeBackend>();
        backend->set_endpoints({mic, spk});
        use_sound_backend(backend);
        EndingProbe probe;
        auto link = start_sound_link(
            c.input ? std::optional<DeviceOption>({"pulse:mic", ""}) : std::nullopt,
            c.output ? std::optional<DeviceOption>({"pulse:spk", ""}) : std::nullopt,
            probe.ending());
        ASSERT_FALSE(link) << c.what;
        EXPECT_EQ(link.error(), c.want) << c.what;
        EXPECT_EQ(backend->log(), c.log) << c.what;
        EXPECT_TRUE(testing::threads_back_to(baseline)) << c.what;
        EXPECT_EQ(backend->open_streams(), 0u) << c.what;
        // A start that fails never runs the ending.
        EXPECT_EQ(probe.calls(), 0) << c.what;
    }
}

// The info fields are read from each endpoint's config and buffer size, kept apart for input and
// output.
TEST_F(Links, OpenOrderAndInfo) {
    auto spk = endpoint("spk", "Speakers", Flow::Render);
    spk.config = {2, 44100, SampleFormat::I16, "s16le"};
    spk.buffer_frames = 2205;
    auto mic = endpoint("mic", "Microphone", Flow::Capture);
    mic.config = {1, 48000, SampleFormat::F32, "float32le"};
    mic.buffer_frames = 960;
    fake->set_endpoints({mic, spk});
    // A null ending is accepted.
    auto link = start_sound_link(DeviceOption{"", ""}, DeviceOption{"", ""}, nullptr);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(fake->log(), (std::vector<std::string>{"build output spk", "play output spk",
                                                     "build input mic", "play input mic"}));
    const auto& i = link->info;
    EXPECT_EQ(i.input_name, "Microphone");
    EXPECT_EQ(i.output_name, "Speakers");
    EXPECT_EQ(i.input_rate, 48000u);
    EXPECT_EQ(i.input_buffer, 960u);
    EXPECT_EQ(i.output_rate, 44100u);
    EXPECT_EQ(i.output_buffer, 2205u);
    EXPECT_EQ(i.input_channels, 1u);
    EXPECT_EQ(i.output_channels, 2u);
    // Stream 0 is the output, because output is built first.
    EXPECT_TRUE(fake->stream(0)->playing());
    EXPECT_TRUE(link->input_blocks.has_value());
    EXPECT_EQ(failure_of(*link->play_queue), "");
}

// An input-only link has no output stream, so fake stream 0 is its input here.
TEST_F(Links, StopRecordsTheTextClosesTheStreamsAndRunsTheEndingOnce) {
    EndingProbe probe;
    auto link = start_sound_link(DeviceOption{"", ""}, std::nullopt, probe.ending());
    ASSERT_TRUE(link) << link.error();
    // An input-only link refuses playback from the start, and keeps that text.
    EXPECT_EQ(failure_of(*link->play_queue), "this link has no sound output");
    auto input = fake->stream(0);
    const float half[2] = {0.5f, 0.5f};
    ASSERT_TRUE(input->capture(half, 2));

    // Two stops in a row still run the ending only once, with no reason, which marks a stop rather
    // than an error.
    stop_link(*link);
    stop_link(*link);
    EXPECT_EQ(probe.wait(), std::nullopt);
    EXPECT_EQ(failure_of(*link->play_queue), "this link has no sound output");
    // What was queued is still read, then the channel is closed.
    auto block = link->input_blocks->recv();
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, (AudioBlock{0.5f, 0.5f}));
    // After the block captured before the stop, recv returns empty: the stop closed the channel.
    EXPECT_FALSE(link->input_blocks->recv());
    EXPECT_TRUE(input->closed());
    // A stop after the end still leaves the call count at 1.
    stop_link(*link);
    EXPECT_EQ(probe.calls(), 1);
}

// Copies of the shared handle keep the link alive. Releasing one copy leaves the stream open, and
// the last copy going out of scope stops the link.
TEST_F(Links, ReleasingTheLastHandleStopsTheLink) {
    EndingProbe probe;
    {
        auto link = start_sound_link(std::nullopt, DeviceOption{"", ""}, probe.ending());
        ASSERT_TRUE(link) << link.error();
        auto shared = std::make_shared<SoundLink>(std::move(link).value());
        auto second = shared;
        shared.reset();
        EXPECT_FALSE(fake->stream(0)->closed());
    }
    EXPECT_EQ(probe.wait(), std::nullopt);
    EXPECT_TRUE(fake->stream(0)->closed());
}

// A link whose last handle goes inside its own ending cannot join its own
// thread there: the ending still returns, and no thread is left behind.
TEST_F(Links, ALinkDroppedByItsOwnEndingEndsAndLeavesNoThread) {
    // Shared with the ending so the ending can destroy the last handle from the link's own thread.
    auto holder = std::make_shared<std::optional<SoundLink>>();
    std::promise<void> dropped;
    auto link = start_sound_link(std::nullopt, DeviceOption{"", ""},
                                 [holder, &dropped](const std::optional<std::string>&) {
                                     holder->reset();
                                     dropped.set_value();
                                 });
    ASSERT_TRUE(link) << link.error();
    // The handle must be in the holder before the error is reported, or the ending would reset
    // nothing.
    holder->emplace(std::move(link).value());
    auto on = dropped.get_future();
    // The error runs the ending on the link's thread, where the link's last handle is dropped.
    fake->stream(0)->report({StreamErrorKind::Other, "unplugged"});
    ASSERT_EQ(on.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(fake->stream(0)->closed());
    EXPECT_TRUE(testing::threads_back_to(baseline));
}

// Move-assigning b over a's live handle stops a's link. b's link keeps running: its ending is not
// called and its stream 1 stays open.
TEST_F(Links, AssigningOverALiveHandleStopsItsLink) {
    EndingProbe first, second;
    auto a = start_sound_link(std::nullopt, DeviceOption{"", ""}, first.ending());
    auto b = start_sound_link(std::nullopt, DeviceOption{"", ""}, second.ending());
    ASSERT_TRUE(a && b);
    *a = std::move(b).value();
    EXPECT_EQ(first.wait(), std::nullopt);
    EXPECT_EQ(second.future.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(fake->stream(1)->closed());
}

// Xrun and RealtimeRefused reports are only counted, 20 of each giving 40, and never end the link.
// The first Other error ends it.
TEST_F(Links, AStreamErrorEndsTheLinkOnceAndXrunsOnlyCount) {
    EndingProbe probe;
    auto link = start_sound_link(DeviceOption{"", ""}, DeviceOption{"", ""}, probe.ending());
    ASSERT_TRUE(link) << link.error();
    auto output = fake->stream(0);
    auto input = fake->stream(1);
    for (int i = 0; i < 20; ++i) {
        input->report({StreamErrorKind::Xrun, "overrun"});
        output->report({StreamErrorKind::RealtimeRefused, "no rt"});
    }
    EXPECT_EQ(link->xruns->load(), 40u);
    EXPECT_EQ(probe.future.wait_for(50ms), std::future_status::timeout);

    input->report({StreamErrorKind::Other, "Entity killed"});
    output->report({StreamErrorKind::Other, "Connection terminated"});
    const std::string text = "the sound input \"Microphone\" stopped: Entity killed";
    // The input's error came first, so its text is the reason. The output's later error changes
    // nothing.
    EXPECT_EQ(probe.wait(), text);
    EXPECT_EQ(failure_of(*link->play_queue), text);
    EXPECT_TRUE(output->closed());
    EXPECT_TRUE(input->closed());
    // A stop after the end records nothing new.
    stop_link(*link);
    EXPECT_EQ(failure_of(*link->play_queue), text);
}

// The ending blocks on the gate. The 50 stops and the late error must all return within 1 s while
// it is in progress. The gate is opened at the end so the ending can return and the link be torn
// down.
TEST_F(Links, StopsNeverBlockWhileTheLinkIsEnding) {
    std::promise<void> gate;
    auto gate_future = gate.get_future().share();
    std::atomic<bool> in_ending{false};
    auto link = start_sound_link(std::nullopt, DeviceOption{"", ""},
                                 [&, gate_future](const std::optional<std::string>&) {
                                     in_ending = true;
                                     gate_future.wait();
                                 });
    ASSERT_TRUE(link) << link.error();
    stop_link(*link);
    EXPECT_TRUE(test::eventually([&] { return in_ending.load(); }));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i)
        stop_link(*link);
    fake->stream(0)->report({StreamErrorKind::Other, "late"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    gate.set_value();
}

// The stop and the error race on the link's thread. The reason is empty if the stop is read first,
// or the output's text otherwise. Either way the play queue keeps the stop's text.
TEST_F(Links, ErrorAndStopTogetherFirstTextWins) {
    EndingProbe probe;
    auto link = start_sound_link(std::nullopt, DeviceOption{"", ""}, probe.ending());
    ASSERT_TRUE(link) << link.error();
    stop_link(*link);
    fake->stream(0)->report({StreamErrorKind::Other, "boom"});
    auto reason = probe.wait();
    // Whichever message the thread read first is the ending's reason; the text stays the stop's.
    EXPECT_TRUE(!reason || *reason == "the sound output \"Speakers\" stopped: boom");
    EXPECT_EQ(failure_of(*link->play_queue), "the modem was stopped");
}

// 260 one-sample blocks with no reader: 4 are dropped and counted, so 256 fit in the channel.
TEST_F(Links, DroppedBlocksAreCountedOnTheLink) {
    auto link = start_sound_link(DeviceOption{"", ""}, std::nullopt, nullptr);
    ASSERT_TRUE(link) << link.error();
    const float one[1] = {0.1f};
    for (int i = 0; i < 260; ++i)
        fake->stream(0)->capture(one, 1);
    EXPECT_EQ(link->dropped_blocks->load(), 4u);
}

// Builds are held until the 100 ms open wait has run out and the start has failed. Once released,
// the late build's stream is closed, its thread joined, and the ending never runs.
TEST_F(Links, DevicesThatOpenTooLateAreClosedAgainWithoutAReport) {
    fake->hold_builds(true);
    EndingProbe probe;
    // The builds are held until the opener has given up, so a short wait is enough.
    auto link = start_sound_link(std::nullopt, DeviceOption{"", ""}, probe.ending(), 100ms);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "the sound devices did not open in time");
    fake->hold_builds(false);
    auto stream = fake->stream(0);
    // The stream exists only because the released build went on to completion.
    ASSERT_TRUE(stream);
    // The finisher joins the thread once the devices have closed again.
    EXPECT_TRUE(testing::threads_back_to(baseline));
    EXPECT_TRUE(stream->closed());
    EXPECT_EQ(probe.calls(), 0);
}

// A server that does not answer the default's lookup in time: the start
// fails with that, not with "no device", and the answer that comes after the
// start gave up (none, as libpulse gives after its own time-out) reaches
// nothing that is gone.
TEST_F(Links, AServerThatDoesNotAnswerFailsTheStartWithItsText) {
    fake->hold_server_info(true, 50ms);
    auto link = start_sound_link(std::nullopt, DeviceOption{"", ""}, nullptr);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "the sound server is not answering");
    // The lookup still held is answered afterwards with no result; the count of 1 shows exactly
    // one was waiting.
    EXPECT_EQ(fake->answer_server_info(false), 1u);
    fake->hold_server_info(false);
    // With holding off, a new start succeeds.
    auto later = start_sound_link(std::nullopt, DeviceOption{"", ""}, nullptr);
    EXPECT_TRUE(later) << later.error();
}

// A start held in a connect to a server that never answers gives up at its
// open wait; its thread ends once the connect is let go.
TEST_F(Links, AStartHeldInAConnectGivesUpAndItsThreadEndsOnceLetGo) {
    fake->hold_connects(true);
    auto link = start_sound_link(std::nullopt, DeviceOption{"", ""}, nullptr, 100ms);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "the sound devices did not open in time");
    // Confirms the start's thread is inside the held connect before the connect is let go.
    EXPECT_TRUE(fake->wait_for_log("connect"));
    fake->hold_connects(false);
    EXPECT_TRUE(testing::threads_back_to(baseline));
    EXPECT_EQ(fake->open_streams(), 0u);
}

// A device that is still opening long after its opener gave up holds only
// its own link: another link the main loop lets go of meanwhile is closed
// at once, and its thread joined once it has ended.
TEST_F(Links, AnOpenThatHangsHoldsUpNothingElseTheFinisherJoins) {
    // A link that opens normally, before builds are held for the second start.
    EndingProbe let_go;
    auto open = start_sound_link(std::nullopt, DeviceOption{"", ""}, let_go.ending());
    ASSERT_TRUE(open) << open.error();
    fake->hold_builds(true);
    EndingProbe late;
    auto hanging = start_sound_link(std::nullopt, DeviceOption{"", ""}, late.ending(), 100ms);
    ASSERT_FALSE(hanging);
    // Releasing the open link's last handle must close it while the other link's build is still
    // held.
    share_link(std::move(open).value()).reset();
    const bool closed = let_go.future.wait_for(30s) == std::future_status::ready;
    // Both results are read before the builds are released, so they show what happened while the
    // open was still hanging.
    const bool stream_closed = fake->stream(0)->closed();
    fake->hold_builds(false);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(stream_closed);
    EXPECT_TRUE(testing::threads_back_to(baseline));
    // The start that gave up never runs its ending, even after its build is let go.
    EXPECT_EQ(late.calls(), 0);
}

class ModemEndingTest : public FakeSound {
  protected:
    // Guarded by mu because the ending writes from the link's thread while the test reads.
    struct Seen {
        std::mutex mu;
        std::vector<std::string> notes;
        std::vector<std::pair<uint32_t, std::optional<std::string>>> closed;
    };

    // A modem filed under id 7 whose link ends through the modem ending.
    void start() {
        registry = std::make_shared<ModemRegistry>();
        modem = std::make_shared<Modem>();
        // File the modem under id 7 in the registry.
        ASSERT_TRUE(registry->modems.file(7, modem, registry->modems.generation(), "refused"));
        audio_ended = std::make_shared<std::atomic<bool>>(false);
        ModemEnding e;
        e.id = 7;
        e.audio_ended = audio_ended;
        e.registry = registry;
        e.note = [this](const std::string& t) {
            std::lock_guard lock(seen.mu);
            seen.notes.push_back(t);
        };
        e.closed = [this](uint32_t id, const std::optional<std::string>& error) {
            std::lock_guard lock(seen.mu);
            seen.closed.emplace_back(id, error);
        };
        auto r = start_sound_link(DeviceOption{"", ""}, DeviceOption{"", ""},
                                  modem_ending(std::move(e)));
        ASSERT_TRUE(r) << r.error();
        link.emplace(std::move(r).value());
    }

    // Once the ending has reported, closing the link joins its thread, so a
    // second report would show.
    void wait_end() {
        EXPECT_TRUE(test::eventually([&] {
            std::lock_guard lock(seen.mu);
            return !seen.closed.empty();
        }));
        // Closing joins the link's thread, so any second report would already be in seen when the
        // test checks.
        link->close();
    }

    std::shared_ptr<ModemRegistry> registry;
    std::shared_ptr<Modem> modem;
    std::shared_ptr<std::atomic<bool>> audio_ended;
    std::optional<SoundLink> link;
    Seen seen;
};

// A stop sets audio_ended and the modem's stop flag and empties the registry. It writes one "modem
// stopped" note and one close for id 7 with no error.
TEST_F(ModemEndingTest, AStopNotesModemStoppedAndClosesWithoutError) {
    start();
    stop_link(*link);
    wait_end();
    EXPECT_TRUE(audio_ended->load());
    EXPECT_TRUE(modem->stop.load());
    EXPECT_TRUE(registry->modems.empty());
    EXPECT_EQ(find_modem(*registry, 7).error(), "the audio modem is not running");
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.notes, std::vector<std::string>{"modem stopped"});
    ASSERT_EQ(seen.closed.size(), 1u);
    EXPECT_EQ(seen.closed[0].first, 7u);
    EXPECT_EQ(seen.closed[0].second, std::nullopt);
}

// The error text goes into the note after "modem stopped: " and into the close event unchanged.
// Stream 0 is the output.
TEST_F(ModemEndingTest, AStreamErrorCarriesItsTextToTheNoteAndTheCloseEvent) {
    start();
    fake->stream(0)->report({StreamErrorKind::Other, "Entity killed"});
    wait_end();
    const std::string text = "the sound output \"Speakers\" stopped: Entity killed";
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.notes, std::vector<std::string>{"modem stopped: " + text});
    ASSERT_EQ(seen.closed.size(), 1u);
    EXPECT_EQ(seen.closed[0].second, text);
}

// With the test's registry released before the link ends, the modem's stop flag stays unset, but
// the note is still written.
TEST_F(ModemEndingTest, AGoneRegistryIsLeftAlone) {
    start();
    registry.reset();
    link.reset();  // releasing the handle stops the link and joins its thread
    EXPECT_FALSE(modem->stop.load());
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.notes, std::vector<std::string>{"modem stopped"});
}

}  // namespace
}  // namespace corvane
