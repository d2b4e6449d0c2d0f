// The SSTV and CW listeners on the fake sound backend: sharing an input,
// stopping, failing inputs, statistics and the speaker copy's settings.

#include <gtest/gtest.h>

#include <random>

#include <future>

#include "../sound/support.hpp"
#include "cw/commands.hpp"
#include "cw/install.hpp"
#include "cw/listener.hpp"
#include "router_harness.hpp"
#include "sound/commands.hpp"
#include "sound/install.hpp"
#include "sstv/commands.hpp"
#include "sstv/install.hpp"
#include "sstv/listener.hpp"
#include "sstv/speaker_copy.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using testing::endpoint;
using namespace std::chrono_literals;

const char* kUsbOut = "alsa_output.usb-C-Media_USB_Audio_Device-00.analog-stereo";
const char* kUsbIn = "alsa_input.usb-C-Media_USB_Audio_Device-00.mono-fallback";

class Listeners : public testing::FakeSound {
  protected:
    void SetUp() override {
        FakeSound::SetUp();
        fake->set_endpoints({endpoint("mic", "Microphone", Flow::Capture),
                             endpoint("mic2", "Line In", Flow::Capture),
                             endpoint("spk", "Speakers", Flow::Render),
                             endpoint(kUsbIn, "Microphone (USB Audio CODEC)", Flow::Capture),
                             endpoint(kUsbOut, "Speakers (USB Audio CODEC)", Flow::Render)});
        fake->set_default(Flow::Capture, "mic");
        fake->set_default(Flow::Render, "spk");
        inputs = new_listen_inputs();
        sstv = std::make_shared<SstvManager>(app.path(), inputs);
        cw = std::make_shared<CwManager>(inputs);
    }
    void TearDown() override {
        sstv.reset();
        cw.reset();
        inputs.reset();
        FakeSound::TearDown();
    }

    void start_sstv(const std::string& input_id = "", const std::string& modes = "") {
        SstvStartOptions o;
        o.modes_json = modes.empty() ? testing::mode_tables() : modes;
        o.input_id = input_id;
        auto r = start_sstv_listening(sstv, o, rec.fn());
        ASSERT_TRUE(r) << r.error();
    }
    void start_cw(const std::string& input_id = "", double min = 300, double max = 2500) {
        CwStartOptions o;
        o.input_id = input_id;
        o.min_hz = min;
        o.max_hz = max;
        auto r = start_cw_listening(cw, o, rec.fn());
        ASSERT_TRUE(r) << r.error();
    }
    std::string last_note(const std::string& name) {
        auto notes = rec.sink.named(name);
        return notes.empty() ? "" : notes.back().payload["text"].get<std::string>();
    }
    size_t input_streams() {
        size_t n = 0;
        for (const auto& line : fake->log())
            n += line.rfind("build input", 0) == 0;
        return n;
    }

    testing::TempDir app;
    testing::Recorded rec;
    std::shared_ptr<ListenInputs> inputs;
    std::shared_ptr<SstvManager> sstv;
    std::shared_ptr<CwManager> cw;
};

TEST_F(Listeners, StatsWithoutAListener) {
    EXPECT_EQ(sstv_stats(*sstv).dump(),
              R"({"listening":false,"source":"","level":0.0,"receiving":false,"mode":"",)"
              R"("linesDone":0,"height":0,"inputRoute":0,"droppedChunks":0})");
    EXPECT_EQ(cw_stats(*cw).dump(),
              R"({"listening":false,"source":"","level":0.0,"pitchHz":0.0,"wpm":0.0,)"
              R"("markMsAgo":-1.0,"pattern":"","inputRoute":0,"droppedChunks":0})");
    stop_sstv_listening(*sstv);
    stop_cw_listening(*cw);
}

// SSTV and CW on one input share it; stopping either leaves the other running.
TEST_F(Listeners, ShareOneInputAndStopIndependently) {
    start_sstv();
    EXPECT_EQ(last_note("sstv-note"), "SSTV listening on \"Microphone\" (48000 Hz)");
    start_cw("", 100, 150);
    EXPECT_EQ(last_note("cw-note"),
              "CW listening on \"Microphone\" (48000 Hz), 300 to 400 Hz, shared with SSTV");
    EXPECT_EQ(input_streams(), 1u);

    stop_cw_listening(*cw);
    EXPECT_TRUE(sstv_stats(*sstv)["listening"].get<bool>());
    EXPECT_EQ(fake->open_streams(), 1u);
    auto stats = sstv_stats(*sstv);
    EXPECT_EQ(stats["source"], "microphone");

    start_cw("", 2450, 0);
    EXPECT_EQ(last_note("cw-note"),
              "CW listening on \"Microphone\" (48000 Hz), 2400 to 2500 Hz, shared with SSTV");
    stop_sstv_listening(*sstv);
    EXPECT_FALSE(sstv_stats(*sstv)["listening"].get<bool>());
    EXPECT_TRUE(cw_stats(*cw)["listening"].get<bool>());
    start_sstv();
    EXPECT_EQ(last_note("sstv-note"),
              "SSTV listening on \"Microphone\" (48000 Hz), shared with CW");
    EXPECT_EQ(input_streams(), 1u);

    // A restart on another input gives up the old one; its link closes on
    // its own thread, so that a restart never waits for the sound server.
    stop_cw_listening(*cw);
    start_sstv("pulse:mic2");
    EXPECT_TRUE(fake->wait_for_log("close input mic"));
    EXPECT_EQ(input_streams(), 2u);
    EXPECT_TRUE(rec.sink.named("sstv-stopped").empty());
    EXPECT_TRUE(rec.sink.named("cw-stopped").empty());
}

// Both start commands as the page calls them: the start runs off the main
// thread, answers null, and its notes reach the page's events.
// Two inputs of one name: the notes name each as the device list does.
TEST_F(Listeners, NotesNameTheDeviceAsTheListDoes) {
    fake->set_endpoints({endpoint("null1", "Monitor of Null Output", Flow::Capture),
                         endpoint("null2", "Monitor of Null Output", Flow::Capture)});
    auto listed = list_sound_devices();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->inputs.size(), 2u);
    EXPECT_EQ(listed->inputs[1].name, "Monitor of Null Output (2)");
    start_sstv(listed->inputs[1].id);
    EXPECT_EQ(last_note("sstv-note"),
              "SSTV listening on \"Monitor of Null Output (2)\" (48000 Hz)");
    start_cw(listed->inputs[0].id);
    EXPECT_EQ(last_note("cw-note").rfind("CW listening on \"Monitor of Null Output\" (", 0), 0u)
        << last_note("cw-note");
}

TEST_F(Listeners, StartCommandsAnswerNullAndReport) {
    test::RouterHarness host(rec.sink);
    host.state.manage(sstv);
    host.state.manage(cw);
    register_sstv_commands(host.router);
    register_cw_commands(host.router);

    auto a = host.call("sstv_start", {{"options", {{"modesJson", testing::mode_tables()}}}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    a = host.call("cw_start", {{"options", {{"minHz", 500}, {"maxHz", 900}}}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(last_note("cw-note"),
              "CW listening on \"Microphone\" (48000 Hz), 500 to 900 Hz, shared with SSTV");

    a = host.call("cw_start", {{"options", {{"minHz", "low"}}}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(cw_stats(*cw)["listening"].get<bool>()) << "a refused start leaves it running";

    // A record is an object: a list in its place is refused as any other
    // type is, also inside a record, and nothing is stored or started.
    const std::tuple<const char*, json, const char*> lists[] = {
        {"sstv_set_speaker", {{"options", json::array()}}, "struct SpeakerOptions"},
        {"sstv_set_speaker",
         {{"options", {{"avoid", json::array({json::array({"id", "name"})})}}}},
         "struct DeviceOption"},
        {"sstv_start", {{"options", json::array({testing::mode_tables()})}}, "struct StartOptions"},
        {"cw_start", {{"options", json::array({500, 900})}}, "struct StartOptions"},
    };
    for (const auto& [command, args, expected] : lists) {
        auto refused = host.call(command, args);
        EXPECT_FALSE(refused.ok) << command;
        EXPECT_NE(refused.text.find(std::string("invalid type: sequence, expected ") + expected),
                  std::string::npos)
            << refused.text;
        EXPECT_EQ(refused.text.rfind(
                      "invalid args `options` for command `" + std::string(command) + "`: ", 0),
                  0u)
            << refused.text;
    }
    EXPECT_TRUE(host.call("sstv_stop").ok);
    EXPECT_TRUE(host.call("cw_stop").ok);
    host.shutdown();
}

TEST_F(Listeners, BadModeTablesLeaveTheListenerRunning) {
    start_sstv();
    SstvStartOptions o;
    o.modes_json = "[]";
    auto r = start_sstv_listening(sstv, o, rec.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The SSTV mode tables could not be read: no SSTV modes");
    EXPECT_TRUE(sstv_stats(*sstv)["listening"].get<bool>());
    EXPECT_EQ(input_streams(), 1u);
}

// A failing input ends only the listener on it, with one "stopped" event.
TEST_F(Listeners, AFailingInputStopsOnlyItsListener) {
    start_sstv();
    start_cw("pulse:mic2");
    fake->stream(0)->report({StreamErrorKind::Other, "Entity killed"});
    ASSERT_TRUE(rec.sink.wait_for("sstv-stopped", 1, 10s));
    EXPECT_EQ(rec.sink.named("sstv-stopped")[0].payload["reason"],
              "the sound input \"Microphone\" stopped: Entity killed");
    ASSERT_TRUE(test::eventually([&] { return !sstv_stats(*sstv)["listening"].get<bool>(); }));
    EXPECT_TRUE(cw_stats(*cw)["listening"].get<bool>());
    EXPECT_TRUE(rec.sink.named("cw-stopped").empty());

    // A listener started after the failure stays until it is stopped.
    start_sstv();
    EXPECT_TRUE(sstv_stats(*sstv)["listening"].get<bool>());
    fake->stream(1)->report({StreamErrorKind::Other, "unplugged"});
    ASSERT_TRUE(rec.sink.wait_for("cw-stopped", 1, 10s));
    EXPECT_TRUE(sstv_stats(*sstv)["listening"].get<bool>());
    EXPECT_EQ(rec.sink.named("sstv-stopped").size(), 1u);
    EXPECT_EQ(rec.sink.named("cw-stopped").size(), 1u);
}

// Stopping CW while an over is being heard sends its final copy first.
TEST_F(Listeners, CwStopMidOverGivesTheFinalEventFirst) {
    start_cw();
    std::vector<float> audio;
    testing::append_silence(audio, 1, 48000);
    testing::append_morse(audio, "CQ CQ", 48000);
    auto stream = fake->stream(0);
    // Blocks of 100 ms: the whole sound fits the listener's channel at once.
    for (size_t i = 0; i < audio.size(); i += 4800)
        ASSERT_TRUE(stream->capture(audio.data() + i, std::min<size_t>(4800, audio.size() - i)));
    ASSERT_TRUE(test::eventually([&] {
        auto h = rec.sink.named("cw-heard");
        return !h.empty() && h.back().payload["text"].get<std::string>().starts_with("CQ C");
    })) << rec.sink.named("cw-heard").size();
    stop_cw_listening(*cw);
    auto heard = rec.sink.named("cw-heard");
    EXPECT_TRUE(heard.back().payload["final"].get<bool>());
    EXPECT_EQ(heard.back().payload["text"], "CQ CQ");
    EXPECT_FALSE(cw_stats(*cw)["listening"].get<bool>());
}

// A picture followed by its sender's identification, as our own sender keys
// it (0.1 s after the picture) and after a longer pause: the CW listener
// reads the whole call both times.
TEST_F(Listeners, CwReadsTheIdentificationRightAfterAPicture) {
    start_cw();
    const auto robot = testing::mode("Robot 36");
    std::vector<float> audio;
    for (double gap : {0.1, 3.0}) {
        testing::append_silence(audio, 0.5, 48000);
        testing::append_picture(audio, robot, 48000);
        testing::append_silence(audio, gap, 48000);
        testing::append_morse(audio, "N0CALL", 48000);
        testing::append_silence(audio, 7, 48000);
    }
    auto stream = fake->stream(0);
    // Blocks of one second: the whole sound fits the listener's channel.
    for (size_t i = 0; i < audio.size(); i += 48000)
        ASSERT_TRUE(stream->capture(audio.data() + i, std::min<size_t>(48000, audio.size() - i)));
    auto finals = [&] {
        std::vector<std::string> out;
        for (const auto& e : rec.sink.named("cw-heard"))
            if (e.payload["final"].get<bool>()) out.push_back(e.payload["text"]);
        return out;
    };
    ASSERT_TRUE(test::eventually([&] { return finals().size() >= 2; }, 120s)) << finals().size();
    EXPECT_EQ(finals(), (std::vector<std::string>{"N0CALL", "N0CALL"}));
}

// At quit the areas stop in their order while the shared input still
// captures and CW still hears: the listeners, the input's link and its
// fan-out are joined by their owners, nothing reports afterwards, and no
// thread keeps a share of the events.
TEST_F(Listeners, AtQuitEveryThreadEndsBeforeTheEventsGo) {
    auto events = std::make_shared<RecordingEventSink>();
    std::weak_ptr<EventSink> weak = events;
    {
        ManagedState state;
        state.manage(inputs);
        state.manage(sstv);
        state.manage(cw);
        Host host;
        install_sound_area(host);
        install_sstv_area(host);
        install_cw_area(host);

        SstvStartOptions so;
        so.modes_json = testing::mode_tables();
        ASSERT_TRUE(start_sstv_listening(sstv, so, sstv_event_sink(*events)));
        ASSERT_TRUE(start_cw_listening(cw, CwStartOptions{}, cw_event_sink(*events)));
        std::vector<float> audio;
        testing::append_silence(audio, 1, 48000);
        testing::append_morse(audio, "CQ CQ CQ CQ CQ CQ", 48000);
        auto stream = fake->stream(0);
        ASSERT_TRUE(stream);
        std::atomic<bool> fed_some{false};
        std::thread feeder([&] {
            // Until the input closes under it.
            for (size_t i = 0;; i = (i + 480) % (audio.size() - 480)) {
                if (!stream->capture(audio.data() + i, 480)) return;
                if (i > 48000) fed_some.store(true);
                std::this_thread::sleep_for(1ms);
            }
        });
        ASSERT_TRUE(test::eventually([&] { return !events->named("cw-heard").empty(); }, 20s));

        host.shut_down(state);
        feeder.join();
        EXPECT_TRUE(fed_some.load());
        EXPECT_TRUE(inputs->inputs.empty());
        EXPECT_FALSE(cw_stats(*cw)["listening"].get<bool>());
        const size_t after = events->events().size();
        state.clear();
        sstv.reset();
        cw.reset();
        inputs.reset();
        EXPECT_EQ(events->events().size(), after) << "a thread reported after the quit";
    }
    events.reset();
    EXPECT_TRUE(weak.expired()) << "a thread still holds the events";
}

// While CW's input is being opened, SSTV's statistics and stop still answer.
TEST_F(Listeners, StatsAndStopNeverWaitOnAnOpeningDevice) {
    start_sstv();
    fake->hold_builds(true);
    auto opening = std::async(std::launch::async, [&] {
        CwStartOptions o;
        o.input_id = "pulse:mic2";
        return start_cw_listening(cw, o, rec.fn());
    });
    ASSERT_TRUE(test::eventually([&] {
        auto log = fake->log();
        return std::find(log.begin(), log.end(), "build input mic2") != log.end();
    }));
    auto stats = std::async(std::launch::async, [&] { return sstv_stats(*sstv); });
    EXPECT_EQ(stats.wait_for(5s), std::future_status::ready);
    auto stop = std::async(std::launch::async, [&] { stop_sstv_listening(*sstv); });
    EXPECT_EQ(stop.wait_for(5s), std::future_status::ready);
    fake->hold_builds(false);
    auto r = opening.get();
    EXPECT_TRUE(r) << r.error();
    stats.get();
    stop.get();
}

// Starts and stops sent without waiting, as a page may: each is answered,
// a replaced listener ends (its channel closed before its thread is joined,
// outside the slot's lock), and no pool thread is left waiting, so the next
// blocking command still answers.
TEST_F(Listeners, OverlappedStartsAndStopsAreAllAnsweredAndLeaveThePoolFree) {
    test::RouterHarness host(rec.sink);
    host.state.manage(sstv);
    host.state.manage(cw);
    register_sstv_commands(host.router);
    register_cw_commands(host.router);
    register_sound_commands(host.router);
    struct Case {
        const char* start;
        json args;
        const char* stop;
        std::function<bool()> listening;
    };
    const Case cases[] = {
        {"cw_start",
         {{"options", json::object()}},
         "cw_stop",
         [&] { return cw_stats(*cw)["listening"].get<bool>(); }},
        {"sstv_start",
         {{"options", {{"modesJson", testing::mode_tables()}}}},
         "sstv_stop",
         [&] { return sstv_stats(*sstv)["listening"].get<bool>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        // Two starts that both open the input: the second to open joins the
        // first's input, so the listener filed last replaces one whose
        // consumer is still there.
        const size_t built = input_streams();
        fake->hold_builds(true);
        auto first = host.start(c.start, c.args);
        auto second = host.start(c.start, c.args);
        const bool both_opening =
            test::eventually([&] { return input_streams() >= built + 2; }, 30s);
        fake->hold_builds(false);
        ASSERT_TRUE(both_opening);
        EXPECT_EQ(first.get(30s).text, "null");
        EXPECT_EQ(second.get(30s).text, "null");
        EXPECT_TRUE(c.listening());
        {
            const auto open = inputs->inputs.snapshot();
            ASSERT_EQ(open.size(), 1u);
            std::lock_guard lock(open[0].second.consumers->mu);
            EXPECT_EQ(open[0].second.consumers->consumers.size(), 1u);
        }

        std::vector<test::PendingAnswer> calls;
        for (int i = 0; i < 20; ++i) {
            calls.push_back(host.start(c.start, c.args));
            calls.push_back(host.start(c.stop));
        }
        for (const auto& call : calls)
            EXPECT_EQ(call.get(30s).text, "null");
        EXPECT_TRUE(host.call("modem_devices", json::object(), 30s).ok) << "the pool is held";

        EXPECT_EQ(host.call(c.stop, json::object(), 30s).text, "null");
        EXPECT_FALSE(c.listening());
        EXPECT_TRUE(inputs->inputs.empty());
    }
    host.shutdown();
}

TEST(SpeakerKeys, CardAndNameKeys) {
    struct CardCase {
        std::string id;
        std::optional<std::string> key;
    };
    for (const auto& c : std::vector<CardCase>{
             {"hw:CARD=Device,DEV=0", "device"},
             {"plughw:CARD= Codec ", "codec"},
             {"CARD=,DEV=0", std::nullopt},
             {std::string("pulse:") + kUsbOut, "alsa:usb-c-media_usb_audio_device-00"},
             {std::string("pulse:") + kUsbIn, "alsa:usb-c-media_usb_audio_device-00"},
             {std::string("pulse:") + kUsbOut + ".monitor", "alsa:usb-c-media_usb_audio_device-00"},
             {"pulse:bluez_sink.00_1B_66.a2dp_sink", "bluez:00_1b_66"},
             {"pulse:bluez_source.00_1B_66.handsfree_head_unit", "bluez:00_1b_66"},
             {"pulse:radio.monitor", "radio"},
             {"pulse:radio", "radio"},
             {"wasapi:{0.0.1}", std::nullopt},
             {"", std::nullopt}}) {
        EXPECT_EQ(card_key(c.id), c.key) << c.id;
    }
    struct NameCase {
        std::string name;
        std::optional<std::string> key;
    };
    for (const auto& c :
         std::vector<NameCase>{{"Speakers (USB Audio CODEC)", "usb audio codec"},
                               {"Microphone (USB Audio CODEC) ", "usb audio codec"},
                               {"Speakers (2- USB Audio CODEC)", "2- usb audio codec"},
                               {"Speakers (USB (Rev 2) CODEC)", "usb (rev 2) codec"},
                               {"Speakers (USB CODEC)(2)", "usb codec"},
                               {"Speakers (USB CODEC) (2)", std::nullopt},
                               {"Speakers ()", ""},
                               {"Speakers (3)", std::nullopt},
                               {"Speakers", std::nullopt},
                               {"broken)", std::nullopt}}) {
        EXPECT_EQ(name_key(c.name), c.key) << c.name;
    }
    EXPECT_TRUE(same_card({"pulse:" + std::string(kUsbIn), "Mic"},
                          {"pulse:" + std::string(kUsbOut), "Speakers"}));
    EXPECT_FALSE(same_card({"pulse:mic", "Microphone (USB Audio CODEC)"},
                           {"pulse:spk", "Speakers (USB Audio CODEC)"}));
    EXPECT_TRUE(
        same_card({"", "Microphone (USB Audio CODEC)"}, {"", "Speakers (USB Audio CODEC)"}));
    EXPECT_FALSE(same_card({"", "Microphone"}, {"", "Speakers"}));
}

// Any cut of the input into blocks gives the same output, at the rates' ratio.
TEST(SpeakerResampler, RandomBlocksMatchOneBlock) {
    std::vector<float> input(48000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    SpeakerResampler whole(48000, 44100, 0.5f);
    auto expected = whole.process(input);
    EXPECT_NEAR(static_cast<double>(expected.size()), 44100, 2);
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        SpeakerResampler parts(48000, 44100, 0.5f);
        std::vector<float> got;
        for (size_t at = 0; at < input.size();) {
            size_t n = std::min<size_t>(rng() % 700, input.size() - at);  // empty blocks too
            auto out = parts.process(std::span(input).subspan(at, n));
            got.insert(got.end(), out.begin(), out.end());
            at += n;
        }
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], expected[i], 1e-6) << i;
    }
    SpeakerResampler per_block(48000, 44100, 1);
    std::vector<float> block(480, 0.25f);
    EXPECT_NEAR(static_cast<double>(per_block.process(block).size()), 441, 1);
    SpeakerResampler same(48000, 48000, 2.0f);  // the gain is clamped to 1
    EXPECT_EQ(same.process(block), block);
}

TEST_F(Listeners, SpeakerSettingsRules) {
    auto speaker_states = [&] {
        std::vector<std::string> out;
        for (const auto& e : rec.sink.named("sstv-speaker"))
            out.push_back(e.payload["state"].get<std::string>() + "/" +
                          e.payload["part"].get<std::string>());
        return out;
    };
    SpeakerOptions o;
    o.listen = true;
    o.volume = 1.5;
    o.avoid = {{"", "dropped"}};
    set_speaker(*sstv, o, rec.fn());  // no listener: stored only
    EXPECT_TRUE(speaker_states().empty());
    {
        std::lock_guard lock(sstv->speaker_mu);
        EXPECT_EQ(sstv->speaker.volume, 1.0f);
        EXPECT_TRUE(sstv->speaker.avoid.empty());
    }
    start_sstv();  // applies the stored settings
    EXPECT_EQ(speaker_states(), (std::vector<std::string>{"playing/receive"}));
    set_speaker(*sstv, o, rec.fn());
    o.send = true;
    set_speaker(*sstv, o, rec.fn());
    EXPECT_EQ(speaker_states().size(), 1u);  // same options, then only `send`: nothing
    o.volume = 0.99;
    set_speaker(*sstv, o, rec.fn());  // the volume alone restarts the copy
    EXPECT_EQ(speaker_states(), (std::vector<std::string>{"playing/receive", "playing/receive"}));
    o.listen = false;
    set_speaker(*sstv, o, rec.fn());
    EXPECT_EQ(speaker_states().back(), "off/receive");
    o.volume = -0.2;
    set_speaker(*sstv, o, rec.fn());
    {
        std::lock_guard lock(sstv->speaker_mu);
        EXPECT_EQ(sstv->speaker.volume, 0.0f);
    }
    EXPECT_EQ(speaker_states().size(), 3u);

    // A speaker on the listening input's card is refused, naming the speaker.
    stop_sstv_listening(*sstv);
    start_sstv(std::string("pulse:") + kUsbIn);
    o.listen = true;
    o.output_id = std::string("pulse:") + kUsbOut;
    set_speaker(*sstv, o, rec.fn());
    auto last = rec.sink.named("sstv-speaker").back();
    EXPECT_EQ(
        last.text,
        R"j({"state":"refused","part":"receive","route":0,"detail":"Speakers (USB Audio CODEC)"})j");
    // And one in the avoid list, by its card.
    stop_sstv_listening(*sstv);
    start_sstv();
    o.avoid = {{std::string("pulse:") + kUsbOut, "Speakers (USB Audio CODEC)"}};
    set_speaker(*sstv, o, rec.fn());
    EXPECT_EQ(rec.sink.named("sstv-speaker").back().payload["state"], "refused");
}

}  // namespace
}  // namespace corvane
