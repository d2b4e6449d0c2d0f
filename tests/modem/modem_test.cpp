#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <afsk/profile.hpp>
#include <afsk/receiver.hpp>
#include <corvane/wav.hpp>
#include <future>

#include "area.hpp"
#include "core/stop_signal.hpp"
#include "keying/fakes.hpp"
#include "modem/install.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using testing::GatedKeying;
using testing::ModemTest;
using testing::ui_frame;

struct FrontEndRow {
    const char* mode;
    bool maximum;
    const char* chosen;
    size_t front_ends;
    size_t decoders;
};

TEST_F(ModemTest, FrontEndsAndDecodersFollowModeAndEffort) {
    const FrontEndRow rows[] = {
        {"", false, "vhf1200", 2, 12},      {"", true, "vhf1200", 8, 150},
        {"hf300", false, "hf300", 1, 5},    {"hf300", true, "hf300", 3, 59},
        {"HF300", false, "vhf1200", 2, 12}, {"hf300 ", false, "vhf1200", 2, 12},
    };
    for (const auto& row : rows) {
        StartOptions o;
        o.modem_mode = row.mode;
        o.maximum_effort = row.maximum;
        auto r = start(o);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["modemMode"], row.chosen) << row.mode;
        EXPECT_EQ((*r)["frontEnds"], row.front_ends) << row.mode << row.maximum;
        EXPECT_EQ((*r)["decoders"], row.decoders) << row.mode << row.maximum;
        stop_modem(*registry, (*r)["id"].get<uint32_t>());
    }
}

TEST_F(ModemTest, AmplitudeIsClampedAndDefaults) {
    const std::pair<std::optional<double>, double> rows[] = {
        {std::nullopt, 0.6}, {-1.0, 0.0}, {2.0, 1.0}, {0.3, 0.3}};
    for (const auto& [given, used] : rows) {
        StartOptions o;
        o.tx_amplitude = given;
        auto r = start(o);
        ASSERT_TRUE(r) << r.error();
        const auto id = (*r)["id"].get<uint32_t>();
        EXPECT_DOUBLE_EQ(modem(id)->with_core([](auto& core) { return core.tx_amplitude; }), used);
        stop_modem(*registry, id);
    }
}

TEST_F(ModemTest, AVoxStartAnswersItsKeysInOrderAndNotesItsDevices) {
    StartOptions o;
    o.fx25_check_bytes = 32;
    auto r = start(o);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> keys;
    for (const auto& [k, _] : r->items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "inputName", "inputRate", "inputChannels", "inputBuffer",
                        "outputName", "outputRate", "outputChannels", "outputBuffer", "frontEnds",
                        "decoders", "modemMode", "fx25CheckBytes", "ptt", "pttKind"}));
    EXPECT_EQ((*r)["id"], 1);
    EXPECT_EQ((*r)["inputName"], "Microphone");
    EXPECT_EQ((*r)["inputRate"], 48000);
    EXPECT_EQ((*r)["fx25CheckBytes"], 32);
    EXPECT_TRUE((*r)["ptt"].is_null());
    EXPECT_EQ((*r)["pttKind"], "vox");
    ASSERT_FALSE(notes().empty());
    EXPECT_EQ(notes()[0],
              "modem started (vhf1200): listening on \"Microphone\" (48000 Hz, 1 ch, 20 ms "
              "buffers), transmitting on \"Speakers\" (48000 Hz, 1 ch, 20 ms buffers), 2 front "
              "ends and 12 decoders, sends FX.25 with 32 check bytes, keyed by VOX");
    auto stats = modem_stats(*registry, 1);
    EXPECT_EQ(stats["running"], true);
    EXPECT_TRUE(stats["lastOffsetHz"].is_null());
    EXPECT_EQ(stats["framesDecoded"], 0);
}

TEST_F(ModemTest, AFailedStartStillUsesUpItsId) {
    deps->open_keying = [](auto&, auto&, auto&, auto&) -> Result<OpenedKeying> {
        return fail("the PTT interface is not connected");
    };
    auto failed = start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the PTT interface is not connected");
    deps->open_keying = system_modem_deps().open_keying;
    auto r = start();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["id"], 2);
}

TEST_F(ModemTest, APageLoadDuringTheStartStopsTheNewModem) {
    deps->start_link = [this](auto in, auto out, LinkEnding ending) {
        registry->modems.take_all();  // a page load
        return start_sound_link(std::move(in), std::move(out), std::move(ending));
    };
    auto r = start_modem(registry, {}, 0, events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the window loaded another page while the modem was starting");
    EXPECT_TRUE(snapshot().empty());
    // The refused modem was stopped: its end has been reported, once.
    EXPECT_EQ(sink.named("modem-closed").size(), 1u);
}

TEST_F(ModemTest, ALinkThatDiesDuringTheStartFailsItWithTheLinksText) {
    deps->start_link = [this](auto in, auto out, LinkEnding ending) {
        auto ended = std::make_shared<std::promise<void>>();
        auto fut = ended->get_future();
        LinkEnding wrapped = [ending, ended](const std::optional<std::string>& reason) {
            ending(reason);
            ended->set_value();
        };
        auto link = start_sound_link(std::move(in), std::move(out), wrapped);
        if (link) {
            fake->stream(1)->report({StreamErrorKind::Other, "device unplugged"});
            fut.wait_for(5s);
        }
        return link;
    };
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the sound input \"Microphone\" stopped: device unplugged");
    EXPECT_TRUE(snapshot().empty());
    ASSERT_EQ(sink.named("modem-closed").size(), 1u);
    EXPECT_EQ(sink.named("modem-closed")[0].payload["error"],
              "the sound input \"Microphone\" stopped: device unplugged");
}

TEST_F(ModemTest, StopReportsClosedOnceAndASecondStopIsQuiet) {
    auto r = start();
    ASSERT_TRUE(r);
    stop_modem(*registry, 1);
    // The stop joined the link: its end has been reported.
    ASSERT_EQ(sink.named("modem-closed").size(), 1u);
    stop_modem(*registry, 1);
    auto closed = sink.named("modem-closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].text, R"({"id":1,"error":null})");
    EXPECT_EQ(notes().back(), "modem stopped");
    EXPECT_EQ(modem_stats(*registry, 1)["running"], false);
}

TEST_F(ModemTest, PageLoadStopsEveryModemAndCountsThem) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(start());
    EXPECT_EQ(stop_modems_for_page_load(*registry), 2u);
    EXPECT_EQ(registry->modems.generation(), 1u);
    EXPECT_TRUE(snapshot().empty());
    // Stopped in id order, each waited for.
    auto closed = sink.named("modem-closed");
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].payload["id"], 1);
    EXPECT_EQ(closed[1].payload["id"], 2);
}

struct LoopRow {
    const char* mode;
    uint8_t fx25;
};

TEST_F(ModemTest, WrittenKissComesBackAsTheSameKissFrame) {
    const LoopRow rows[] = {{"", 0}, {"", 32}, {"hf300", 0}, {"hf300", 16}};
    size_t expected = 0;
    for (const auto& row : rows) {
        StartOptions o;
        o.modem_mode = row.mode;
        o.fx25_check_bytes = row.fx25;
        const uint32_t id = start_looped(o);
        ASSERT_NE(id, 0u);
        auto m = modem(id);
        // The byte C0 inside the frame checks the escapes both ways.
        const auto frame = ui_frame(std::string("!4903.50N/07201.75W- \xC0\xDB ") + row.mode);
        const auto kiss = kiss_data(frame);
        auto w = std::async(std::launch::async, [&] { return modem_write(*m, kiss); });
        ASSERT_TRUE(eventually([&] { return m->snapshot().transmitting; }, 30s)) << w.get().error();
        auto written = w.get();
        ASSERT_TRUE(written) << written.error();
        EXPECT_FALSE(m->snapshot().transmitting);
        EXPECT_EQ(m->snapshot().bursts_sent, 1u);
        ++expected;
        ASSERT_TRUE(sink.wait_for("modem-data", expected, 10000ms)) << row.mode << int(row.fx25);
        const auto data = sink.named("modem-data").back().payload;
        EXPECT_EQ(data["id"], id);
        EXPECT_EQ(data["data"], encode_base64(kiss)) << row.mode << int(row.fx25);
        auto stats = modem_stats(*registry, id);
        EXPECT_EQ(stats["burstsSent"], 1);
        stop_modem(*registry, id);
        loops.clear();
    }
}

TEST_F(ModemTest, KissWithoutADataFrameSendsNothing) {
    const uint32_t id = start_looped();
    auto m = modem(id);
    for (const auto& bytes : std::vector<std::vector<uint8_t>>{
             {0x00, 0x41}, {0xC0, 0x00, 0xC0}, {0xC0, 0xC0}, {0xC0, 0x01, 0x1E, 0xC0}}) {
        auto r = modem_write(*m, bytes);
        EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(m->snapshot().bursts_sent, 0u);
    EXPECT_EQ(m->with_core([](auto& core) { return core.kiss.txdelay; }), 30u);
}

TEST_F(ModemTest, ABusyChannelRefusesTheBurstAfterTheLimit) {
    deps->busy_limit = 1000ms;  // 10 s on the air
    const uint32_t id = start_on_busy_channel();
    ASSERT_FALSE(HasFailure());
    auto m = modem(id);
    auto r = modem_write(*m, kiss_data(ui_frame("not sent")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the channel was busy for 1 seconds");
    EXPECT_EQ(notes().back(), "the channel was busy for 1 seconds: the packet was not transmitted");
    EXPECT_EQ(m->snapshot().bursts_sent, 0u);
    EXPECT_FALSE(m->snapshot().transmitting);
}

TEST_F(ModemTest, StoppingDuringABurstEndsItWithTheStopText) {
    const uint32_t id = start_looped();
    auto m = modem(id);
    const std::vector<uint8_t> long_head{0xC0, 0x01, 0xFF, 0xC0};
    auto bytes = long_head;
    const auto frame = kiss_data(ui_frame("long"));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    auto w = std::async(std::launch::async, [&] { return modem_write(*m, bytes); });
    ASSERT_TRUE(eventually([&] { return m->snapshot().transmitting; }, 30s)) << w.get().error();
    stop_modem(*registry, id);
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the modem was stopped");
    EXPECT_FALSE(m->snapshot().transmitting);
    auto again = modem_write(*m, frame);
    EXPECT_EQ(again.error(), "the modem is not running");
    // The stop joined the link: its end has been reported, once.
    EXPECT_EQ(sink.named("modem-closed").size(), 1u);
}

class FakeLine : public PttLine {
  public:
    explicit FakeLine(std::shared_ptr<std::vector<bool>> log) : log_(std::move(log)) {}
    Result<void> set(bool on) override {
        std::lock_guard lock(mu_);
        log_->push_back(on);
        return ok();
    }

  private:
    std::mutex mu_;
    std::shared_ptr<std::vector<bool>> log_;
};

// Keying by "RTS on /dev/ttyUSB0" whose line logs each setting.
auto keying_into(std::shared_ptr<std::vector<bool>> log) {
    return [log](auto&, auto&, auto&, auto&) -> Result<OpenedKeying> {
        OpenedKeying k;
        k.line = std::make_unique<FakeLine>(log);
        k.text = "RTS on /dev/ttyUSB0";
        k.kind = "serial";
        return k;
    };
}

TEST_F(ModemTest, AKeyedModemKeysAroundEachBurst) {
    auto log = std::make_shared<std::vector<bool>>();
    deps->open_keying = keying_into(log);
    auto r = start();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["ptt"], "RTS on /dev/ttyUSB0");
    EXPECT_EQ((*r)["pttKind"], "serial");
    EXPECT_NE(notes()[0].find("keyed by RTS on /dev/ttyUSB0"), std::string::npos);
    streams_built = 2;
    loops.push_back(std::make_unique<testing::LoopBack>(fake->stream(0), fake->stream(1)));
    auto m = modem(1);
    auto w = modem_write(*m, kiss_data(ui_frame("keyed")));
    ASSERT_TRUE(w) << w.error();
    ASSERT_GE(log->size(), 2u);
    EXPECT_EQ((*log)[0], true);
    EXPECT_EQ((*log)[1], false);
}

// An output that stops taking a burst's sound (a hung sound server) ends
// the write with the stall's text 2 s after it last took any, unkeying the
// transmitter then, not at the drain's bound of twice the burst plus 1 s.
TEST_F(ModemTest, AnOutputThatStopsTakingABurstUnkeysAndFailsTheWrite) {
    auto log = std::make_shared<std::vector<bool>>();
    deps->open_keying = keying_into(log);
    ASSERT_TRUE(start());
    auto m = modem(1);
    auto output = fake->stream(0);
    ASSERT_TRUE(output);
    std::vector<uint8_t> data{0xC0, 0x02, 0xFF, 0xC0};  // persistence 255: at once
    const auto frame = kiss_data(ui_frame(std::string(2000, 'A')));
    for (int i = 0; i < 4; ++i)  // some 55 s of sound
        data.insert(data.end(), frame.begin(), frame.end());
    auto w = std::async(std::launch::async, [&] { return modem_write(*m, data); });
    struct StopAtEnd {  // a failed test's write is answered too
        ModemRegistry& r;
        ~StopAtEnd() { stop_modem(r, 1); }
    } at_end{*registry};
    ASSERT_TRUE(eventually([&] { return m->output().snapshot().queued > 0; }, 30s));
    render(*output, 4800);  // and nothing more
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready) << "the write waits for the bound";
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the sound output stopped taking audio during the transmission");
    EXPECT_FALSE(m->snapshot().transmitting);
    EXPECT_EQ(*log, (std::vector<bool>{true, false}));
}

// Each KISS byte becomes some 1,600 bytes of sound: what the page sends is
// refused before it is built when it could not go out within one keying.
TEST_F(ModemTest, PacketsTooLongForOneKeyingAreRefusedUnsent) {
    auto log = std::make_shared<std::vector<bool>>();
    deps->open_keying = keying_into(log);
    ASSERT_TRUE(start());
    streams_built = 2;
    loops.push_back(std::make_unique<testing::LoopBack>(fake->stream(0), fake->stream(1)));
    auto m = modem(1);
    struct Row {
        char fill;  // 0xFF needs a stuffed bit every five: only the built bits tell
        size_t frames;
    };
    for (const Row row : {Row{'A', 23}, Row{'\xFF', 20}}) {
        std::vector<uint8_t> bytes;
        const auto one = kiss_data(ui_frame(std::string(4000, row.fill)));
        for (size_t i = 0; i < row.frames; ++i)
            bytes.insert(bytes.end(), one.begin(), one.end());
        auto r = modem_write(*m, bytes);
        ASSERT_FALSE(r) << int(row.fill);
        EXPECT_TRUE(r.error().starts_with("the packets would take ")) << r.error();
        EXPECT_TRUE(r.error().ends_with(
            " seconds to send, longer than a transmitter may be keyed (600 seconds): nothing was "
            "sent"))
            << r.error();
    }
    EXPECT_TRUE(log->empty());
    EXPECT_EQ(m->snapshot().bursts_sent, 0u);
    auto w = modem_write(*m, kiss_data(ui_frame("short")));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(m->snapshot().bursts_sent, 1u);
}

// A serial port is opened exclusively: once modem_stop has answered, the
// port must be free for the next modem. A transmission cut by the stop
// unkeys before the line goes.
TEST_F(ModemTest, AStopLetsGoOfTheKeyingDeviceBeforeItAnswers) {
    std::vector<std::shared_ptr<keying_testing::LineLog>> lines;
    deps->open_keying = [&lines](auto&, auto&, auto&, auto&) -> Result<OpenedKeying> {
        lines.push_back(std::make_shared<keying_testing::LineLog>());
        OpenedKeying k;
        k.line = std::make_unique<keying_testing::FakeLine>(lines.back());
        k.text = "RTS on /dev/ttyUSB0";
        k.kind = "serial";
        return k;
    };
    ASSERT_TRUE(start());  // 1: idle
    ASSERT_TRUE(start());  // 2: stopped in the middle of a burst
    auto sending = modem(2);
    auto w = std::async(std::launch::async,
                        [&] { return modem_write(*sending, kiss_data(ui_frame("cut"))); });
    ASSERT_TRUE(eventually([&] { return sending->snapshot().transmitting; }, 30s));

    stop_modem(*registry, 1);
    stop_modem(*registry, 2);
    const auto idle = lines[0]->taken();
    const auto cut = lines[1]->taken();
    EXPECT_EQ(idle, (std::vector<std::string>{"off", "released"}));
    EXPECT_EQ(cut, (std::vector<std::string>{"on", "off", "off", "released"}));
    EXPECT_EQ(w.get().error(), "the modem was stopped");
}

TEST_F(ModemTest, TheWatchdogCutsAKeyingPastItsLimit) {
    auto log = std::make_shared<std::vector<bool>>();
    deps->min_keying_limit = 300ms;
    deps->open_keying = [log](auto&, auto&, auto&, auto&) -> Result<OpenedKeying> {
        OpenedKeying k;
        k.line = std::make_unique<FakeLine>(log);
        k.text = "DTR on /dev/ttyUSB0";
        k.kind = "serial";
        return k;
    };
    const uint32_t id = start_looped();
    auto m = modem(id);
    // Ten seconds of sound take more than the limit to play even at the loop's pace.
    int blocks = 100;
    BlockSource source = [&]() -> std::optional<AudioBlock> {
        if (blocks-- <= 0) return std::nullopt;
        return AudioBlock(4800, 0.1f);
    };
    auto r = transmit_via_channel(*m, 0ms, source, std::stop_token{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the transmitter was keyed for too long and was cut off");
    auto n = notes();
    EXPECT_NE(std::find(n.begin(), n.end(),
                        "the transmitter was keyed for over 0 s and was unkeyed by the watchdog"),
              n.end());
    ASSERT_GE(log->size(), 2u);
    EXPECT_EQ(log->front(), true);
    EXPECT_EQ(log->back(), false);
    EXPECT_FALSE(m->snapshot().transmitting);
}

TEST_F(ModemTest, ACaptureDuringTrafficHoldsTheSameFrames) {
    const uint32_t id = start_looped();
    auto m = modem(id);
    auto path = modem_capture(*registry, id, 10);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (folder / "modem-capture.wav").string());
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(modem_stats(*registry, id)["capturing"], true);
    // Persistence 255: sent at once, well inside the capture.
    std::vector<uint8_t> bytes{0xC0, 0x02, 0xFF, 0xC0};
    auto first = kiss_data(ui_frame("first"));
    bytes.insert(bytes.end(), first.begin(), first.end());
    auto second = kiss_data(ui_frame("second"));
    bytes.insert(bytes.end(), second.begin(), second.end());
    ASSERT_TRUE(modem_write(*m, bytes));
    ASSERT_TRUE(sink.wait_for("modem-data", 2, 10000ms));
    ASSERT_TRUE(eventually([&] { return modem_stats(*registry, id)["capturing"] == false; }, 30s));
    ASSERT_TRUE(eventually([&] {
        auto n = notes();
        return !n.empty() && n.back().rfind("recording written: ", 0) == 0;
    }));
    EXPECT_EQ(notes().back(), "recording written: " + *path + " (10 s)");
    auto wav = corvane::read_wav_file(*path);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->rate, 48000u);
    EXPECT_EQ(wav->samples.size(), 480000u);
    afsk::Receiver rx(afsk::modem_config("", false), wav->rate);
    auto got = rx.process_block(wav->samples);
    EXPECT_EQ(got.frames.size(), 2u);
}

TEST_F(ModemTest, ASecondCaptureEndsTheFirstEvenOnAnotherModem) {
    const uint32_t a = start_looped();
    const uint32_t b = start_looped();
    ASSERT_TRUE(modem_capture(*registry, a, 60));
    EXPECT_EQ(modem_stats(*registry, a)["capturing"], true);
    ASSERT_TRUE(modem_capture(*registry, b, 0));
    EXPECT_EQ(modem_stats(*registry, a)["capturing"], false);
    EXPECT_EQ(modem_stats(*registry, b)["capturing"], true);
    ASSERT_TRUE(eventually([&] { return modem_stats(*registry, b)["capturing"] == false; }, 30s));
    // The file is finished after the capture leaves its modem.
    const auto path = (folder / "modem-capture.wav").string();
    ASSERT_TRUE(eventually([&] {
        auto n = notes();
        return !n.empty() && n.back() == "recording written: " + path + " (1 s)";
    }));
    auto wav = corvane::read_wav_file(path);
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(wav->samples.size(), 48000u);
}

TEST_F(ModemTest, CaptureLengthsAreOneToThreeHundredSeconds) {
    auto r = start();
    ASSERT_TRUE(r);
    auto m = modem(1);
    const std::pair<uint32_t, uint64_t> rows[] = {{0, 48000}, {10, 480000}, {1000, 14400000}};
    for (const auto& [seconds, samples] : rows) {
        ASSERT_TRUE(modem_capture(*registry, 1, seconds));
        // Copies: clang 14 (the sanitizer build's) captures no structured binding.
        m->with_capture(
            [&, seconds = seconds, samples = samples](const std::optional<Capture>& slot) {
                ASSERT_TRUE(slot);
                EXPECT_EQ(slot->wanted, samples) << seconds;
            });
    }
}

TEST_F(ModemTest, DroppedBlocksAreNotedAtOnceAndThenNotAgainSoon) {
    auto r = start();
    ASSERT_TRUE(r);
    auto m = modem(1);
    auto input = fake->stream(1);
    std::vector<float> block(960, 0.0f);
    // A receive thread held up by the core lock lets the sound card outrun it.
    m->with_core([&](auto&) {
        for (int i = 0; i < 300; ++i)
            input->capture(block.data(), block.size());
    });
    const std::string first = "the modem is not keeping up with the sound card: ";
    auto overrun_notes = [&] {
        size_t n = 0;
        for (const auto& t : notes())
            n += t.rfind(first, 0) == 0;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return overrun_notes() == 1; }));
    const auto dropped = m->dropped_blocks();
    EXPECT_GE(dropped, 40u);
    auto n = notes();
    EXPECT_NE(std::find(n.begin(), n.end(),
                        first + std::to_string(dropped) +
                            " buffers of audio dropped so far (0 device underruns or overruns)"),
              n.end());
    EXPECT_EQ(modem_stats(*registry, 1)["overruns"], dropped);
    m->with_core([&](auto&) {
        for (int i = 0; i < 300; ++i)
            input->capture(block.data(), block.size());
    });
    // Stopped, the receive thread still takes every block the link queued;
    // the stop joins it, so no note can come later.
    stop_modem(*registry, 1);
    EXPECT_EQ(overrun_notes(), 1u);
}

TEST_F(ModemTest, UnknownIdsAnswerAsNotRunning) {
    auto stats = modem_stats(*registry, 9);
    EXPECT_EQ(stats.dump(),
              R"({"running":false,"signalLevel":0.0,"framesDecoded":0,"fcsErrors":0,)"
              R"("framesRepaired":0,"modemMode":"","lastOffsetHz":null,"framesFx25Corrected":0,)"
              R"("framesFx25":0,"fx25CheckBytes":0,"channelBusy":false,"transmitting":false,)"
              R"("burstsSent":0,"overruns":0,"underruns":0,"capturing":false,"inputName":"",)"
              R"("outputName":""})");
    EXPECT_EQ(modem_capture(*registry, 9, 1).error(), "the audio modem is not running");
    stop_modem(*registry, 9);
}

TEST_F(ModemTest, SoundThroughTheChannelPlaysOutOrStops) {
    const uint32_t id = start_looped();
    auto m = modem(id);
    EXPECT_EQ(modem_output_rate(*m), 48000u);
    int blocks = 5;
    BlockSource source = [&]() -> std::optional<AudioBlock> {
        if (blocks-- <= 0) return std::nullopt;
        return AudioBlock(4800, 0.1f);
    };
    std::stop_source stop;
    auto r = transmit_via_channel(*m, 5s, source, stop.get_token());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    stop.request_stop();
    blocks = 5;
    auto stopped = transmit_via_channel(*m, 5s, source, stop.get_token());
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(m->snapshot().bursts_sent, 0u);
}

// A page load stops sends and joins their threads on the window's thread:
// a send waiting for a busy channel, or for a burst ahead of it that is
// waiting itself, must end as soon as its stop is raised.
TEST_F(ModemTest, AStoppedSendLeavesItsWaitForTheTransmitterAtOnce) {
    deps->busy_limit = 600s;
    const uint32_t id = start_on_busy_channel();
    ASSERT_FALSE(HasFailure());
    auto m = modem(id);
    const BlockSource source = []() -> std::optional<AudioBlock> { return AudioBlock(4800, 0.1f); };
    for (const bool burst_ahead : {false, true}) {
        std::future<Result<void>> ahead;
        if (burst_ahead) {
            ahead = std::async(std::launch::async,
                               [&] { return modem_write(*m, kiss_data(ui_frame("ahead"))); });
            // The burst holds the transmitter while it waits for the channel.
            ASSERT_TRUE(eventually([&] { return m->snapshot().on_air; }));
        }
        std::stop_source stop;
        auto send = std::async(std::launch::async, [&] {
            return transmit_via_channel(*m, 5s, source, stop.get_token());
        });
        stop.request_stop();
        ASSERT_EQ(send.wait_for(60s), std::future_status::ready) << burst_ahead;
        auto r = send.get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(*r);
        if (burst_ahead) {
            stop_modem(*registry, id);
            EXPECT_EQ(ahead.get().error(), "the modem is not running");
        }
    }
    EXPECT_EQ(m->snapshot().bursts_sent, 0u);
}

// A stop that lands just as a send takes the transmitter: the send lets go
// of it again, so the stop never waits its bound for a transmitter nobody
// holds. The modem's clock stands still: such a stop would wait for ever.
TEST_F(ModemTest, AStopAsASendTakesItsTurnLeavesTheTransmitterFree) {
    testing::ManualClock clock;
    deps->clock = clock.modem_clock();
    struct Race {
        std::shared_ptr<PacketModem> modem;
        uint32_t id = 0;
        std::future<void> stopping;
    };
    auto race = std::make_shared<Race>();
    std::weak_ptr<Race> weak = race;
    deps->turn_taken = [this, weak] {
        auto r = weak.lock();
        if (!r || r->stopping.valid()) return;
        r->stopping = std::async(std::launch::async, [this, r] { stop_modem(*registry, r->id); });
        // The stop has refused sends before the send looks again.
        EXPECT_TRUE(eventually([&] { return r->modem->stopped(); }));
    };
    race->id = start_looped();
    race->modem = modem(race->id);
    ASSERT_TRUE(race->modem);
    const BlockSource source = []() -> std::optional<AudioBlock> { return AudioBlock(4800, 0.1f); };
    auto sent = transmit_via_channel(*race->modem, 5s, source, std::stop_token{});
    ASSERT_TRUE(race->stopping.valid());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "the modem is not running");
    const bool stopped = race->stopping.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "the stop waited for a transmitter nobody holds";
    EXPECT_FALSE(race->modem->snapshot().on_air);
    // Lets a stop that waits for the transmitter reach its bound.
    clock.set(clock.now() + 1h);
    race->stopping.get();
    EXPECT_EQ(race->modem->snapshot().bursts_sent, 0u);
}

TEST_F(ModemTest, AnOutputThatRunsDryMidSoundIsCountedAndNotedOnce) {
    const uint32_t id = start_looped();
    auto m = modem(id);
    // A source whose second block comes only once the output has had to play
    // on without sound in the middle of the send.
    auto late_source = [&] {
        auto calls = std::make_shared<int>(0);
        const uint32_t before = output_underruns(*m);
        return BlockSource([&, calls, before]() -> std::optional<AudioBlock> {
            if (++*calls == 1) return AudioBlock(4800, 0.1f);
            if (*calls > 2) return std::nullopt;
            EXPECT_TRUE(eventually([&] { return output_underruns(*m) > before; }));
            return AudioBlock(4800, 0.1f);
        });
    };
    const std::string gap_note =
        "the sound output ran dry during a transmission, so what was sent had a gap (the "
        "computer may be too busy)";
    auto gap_notes = [&] {
        const auto n = notes();
        return std::count(n.begin(), n.end(), gap_note);
    };
    const std::stop_token stop;
    ASSERT_TRUE(transmit_via_channel(*m, 5s, late_source(), stop));
    EXPECT_EQ(modem_stats(*registry, id)["underruns"], 1);
    EXPECT_EQ(gap_notes(), 1);
    // The sound layer's own report of a gap counts too; the note is not repeated.
    fake->stream(0)->report(StreamError{StreamErrorKind::Underrun, "buffer underrun"});
    ASSERT_TRUE(transmit_via_channel(*m, 5s, late_source(), stop));
    EXPECT_EQ(modem_stats(*registry, id)["underruns"], 3);
    EXPECT_EQ(gap_notes(), 1);
    // Underruns where only silence was due are no gap.
    fake->stream(0)->report(StreamError{StreamErrorKind::Xrun, "buffer underrun"});
    EXPECT_EQ(modem_stats(*registry, id)["underruns"], 3);
}

// Keying by "RTS on /dev/ttyUSB0", a port that opens once at a time as a
// locked serial port does.
struct ExclusivePort {
    class Line : public keying_testing::FakeLine {
      public:
        Line(std::shared_ptr<keying_testing::LineLog> log, std::shared_ptr<std::atomic<bool>> held)
            : FakeLine(std::move(log)), held_(std::move(held)) {}
        ~Line() override { held_->store(false); }

      private:
        std::shared_ptr<std::atomic<bool>> held_;
    };

    std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<keying_testing::LineLog>> lines;

    OpenKeying opener() {
        return [this](auto&, auto&, auto&, auto&) -> Result<OpenedKeying> {
            if (held->exchange(true))
                return fail(
                    "could not open /dev/ttyUSB0 to key the transmitter: Device or resource busy");
            lines.push_back(std::make_shared<keying_testing::LineLog>());
            OpenedKeying k;
            k.line = std::make_unique<Line>(lines.back(), held);
            k.text = "RTS on /dev/ttyUSB0";
            k.kind = "serial";
            return k;
        };
    }
};

// Writes come at once from the page: one burst is built and on the air, the
// others wait as KISS frames, a write past the sound that may wait is
// refused at once, and a stop answers every one of them.
TEST_F(ModemTest, ConcurrentWritesWaitTheirTurnUnbuiltAndEndWithTheStop) {
    deps->busy_limit = 600s;
    ASSERT_TRUE(start());
    auto m = modem(1);
    // The output takes next to nothing: the first burst stays on the air.
    testing::Trickle output(fake->stream(0));
    std::vector<uint8_t> first{0xC0, 0x02, 0xFF, 0xC0};  // persistence 255: at once
    const auto long_frame = ui_frame(std::string(4000, 'A'));
    const auto one = kiss_data(long_frame);
    first.insert(first.end(), one.begin(), one.end());
    std::vector<uint8_t> big;  // some 560 s of sound
    for (int i = 0; i < 21; ++i)
        big.insert(big.end(), one.begin(), one.end());

    auto write = [&](std::vector<uint8_t> bytes) {
        return std::async(std::launch::async, [m, bytes] { return modem_write(*m, bytes); });
    };
    auto on_air = write(first);
    ASSERT_TRUE(eventually([&] { return m->snapshot().transmitting; }));
    std::vector<std::future<Result<void>>> waiting;
    waiting.push_back(write(kiss_data(ui_frame("second"))));
    waiting.push_back(write(kiss_data(ui_frame("third"))));
    waiting.push_back(write(big));
    ASSERT_TRUE(eventually([&] { return m->snapshot().waiting == 3; }));

    // Only the burst on the air is sound.
    afsk::KissParams params;
    params.persistence = 255;
    const auto expected = afsk::build_burst({long_frame}, params, afsk::vhf1200(), 0, 48000, 0.6);
    EXPECT_EQ(m->output().snapshot().queued, expected.size());

    auto refused = modem_write(*m, big);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the modem already has ")) << refused.error();
    EXPECT_TRUE(
        refused.error().ends_with(" more, over the 600 seconds that may wait: nothing was sent"))
        << refused.error();

    stop_modem(*registry, 1);
    ASSERT_EQ(on_air.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(on_air.get().error(), "the modem was stopped");
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(w.get().error(), "the modem is not running");
    }
    EXPECT_EQ(m->snapshot().bursts_sent, 0u);
    EXPECT_EQ(m->output().snapshot().queued, 0u);
}

// The fake sound's stream closes hang until the test lets go of them, at the
// latest when this ends.
class HeldCloses {
  public:
    explicit HeldCloses(FakeBackend& fake) : fake_(fake) { fake_.hold_closes(true); }
    ~HeldCloses() { fake_.hold_closes(false); }
    HeldCloses(const HeldCloses&) = delete;
    HeldCloses& operator=(const HeldCloses&) = delete;

  private:
    FakeBackend& fake_;
};

// A sound server that hangs while it closes the streams holds a stop until
// its deadline, 3 s on by the modem's clock, and not a moment past it: the
// keying device is let go before the answer, and "modem-closed" follows once
// the streams have closed.
TEST_F(ModemTest, AStopWaitsForSoundThatHangsInClosingOnlyForItsBound) {
    ExclusivePort port;
    deps->open_keying = port.opener();
    testing::ManualClock clock;
    deps->clock = clock.modem_clock();
    ASSERT_TRUE(start());
    const HeldCloses held(*fake);
    const auto t0 = clock.now();
    auto stopping = std::async(std::launch::async, [&] { stop_modem(*registry, 1); });
    ASSERT_TRUE(eventually([&] { return !port.held->load(); }));
    EXPECT_EQ(port.lines[0]->taken(), (std::vector<std::string>{"off", "released"}));

    clock.set(t0 + 3s - 1ms);
    // The stop still waits for the sound, reading the clock as it goes: past
    // its deadline it would read it once for each wait left and return.
    ASSERT_TRUE(clock.wait_for_reads(clock.reads() + 8));
    EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
    clock.set(t0 + 3s);
    ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(sink.named("modem-closed").empty());
    EXPECT_TRUE(snapshot().empty());
    fake->hold_closes(false);
    ASSERT_TRUE(sink.wait_for("modem-closed", 1, 30000ms));
    EXPECT_EQ(sink.named("modem-closed")[0].text, R"({"id":1,"error":null})");
}

// Quit stops the modems within the stop's bound and then waits, bounded, for
// what they left: a sound server that hangs in closing holds neither.
TEST_F(ModemTest, QuitLeavesSoundThatHangsInClosingBehindItsBound) {
    testing::ManualClock clock;
    deps->clock = clock.modem_clock();
    ASSERT_TRUE(start());
    Host host;
    install_modem_area(host);
    ManagedState state;
    state.manage(registry);
    const HeldCloses held(*fake);
    const auto t0 = clock.now();
    const size_t seen = clock.reads();
    auto quitting = std::async(std::launch::async, [&] {
        host.shut_down(state);
        return finish_late_joins(std::chrono::steady_clock::now());
    });
    // The stop has taken its deadline from the clock; then its 3 s are up.
    ASSERT_TRUE(clock.wait_for_reads(seen + 1));
    clock.set(t0 + 3s);
    ASSERT_EQ(quitting.wait_for(60s), std::future_status::ready);
    const auto left = quitting.get();
    EXPECT_NE(std::find(left.begin(), left.end(), "modem-audio"), left.end());
    EXPECT_TRUE(sink.named("modem-closed").empty());
    fake->hold_closes(false);
    ASSERT_TRUE(sink.wait_for("modem-closed", 1, 30000ms));
}

// A modem whose sound fails ends as a stopped one does: the burst on the air
// fails with the sound's text, the queued ones are answered, and its threads
// let go of it, also when nothing was being sent.
TEST_F(ModemTest, ASoundFailureAnswersTheQueuedWritesAndLetsGoOfTheModem) {
    deps->busy_limit = 600s;
    for (const bool sending : {true, false}) {
        auto r = start();
        ASSERT_TRUE(r) << r.error();
        const uint32_t id = (*r)["id"];
        std::weak_ptr<PacketModem> watch = modem(id);
        std::future<Result<void>> on_air;
        std::future<Result<void>> queued;
        // The output takes next to nothing: the burst stays on the air.
        std::optional<testing::Trickle> output;
        if (sending) {
            output.emplace(fake->stream(2 * (id - 1)));
            auto m = modem(id);
            on_air = std::async(std::launch::async,
                                [m] { return modem_write(*m, kiss_data(ui_frame("on air"))); });
            ASSERT_TRUE(eventually([&] { return m->snapshot().transmitting; }));
            queued = std::async(std::launch::async,
                                [m] { return modem_write(*m, kiss_data(ui_frame("queued"))); });
            ASSERT_TRUE(eventually([&] { return m->snapshot().waiting == 1; }));
        }
        fake->stream(2 * (id - 1) + 1)->report({StreamErrorKind::Other, "device unplugged"});
        const std::string text = "the sound input \"Microphone\" stopped: device unplugged";
        ASSERT_TRUE(sink.wait_for("modem-closed", id, 30000ms));
        if (sending) {
            EXPECT_EQ(on_air.get().error(), text);
            // The queued burst is answered by the stop, or, when the
            // transmitter takes it up before the stop lands, by the failed
            // input it meets before keying: either way it fails, unsent.
            auto q = queued.get();
            ASSERT_FALSE(q);
            EXPECT_THAT(q.error(), ::testing::AnyOf(::testing::Eq("the modem is not running"),
                                                    ::testing::Eq(text)));
        }
        EXPECT_TRUE(eventually([&] { return watch.expired(); })) << sending;
    }
}

// A looped modem on GatedKeying whose burst "ahead" is keyed and held on the
// air, with a burst "behind" it waiting for the transmitter.
class HeldBurstTest : public ModemTest {
  protected:
    void TearDown() override {
        keying.release.stop();  // a failed test's burst ahead ends too
        ModemTest::TearDown();
    }

    // Starts the modem and has the burst ahead keyed, then held there.
    void start_held() {
        deps->min_keying_limit = 60s;
        deps->open_keying = keying.opener();
        id = start_looped();
        m = modem(id);
        ASSERT_TRUE(m);
        ahead = write_later("ahead");
        ASSERT_TRUE(keying.keyed.wait_for(30s));
    }

    // Queues the burst behind the one on the air.
    void queue_behind() {
        behind = write_later("behind");
        ASSERT_TRUE(eventually([&] { return m->snapshot().waiting == 1; }));
    }

    std::future<Result<void>> write_later(const std::string& info) {
        return std::async(std::launch::async,
                          [m = m, info] { return modem_write(*m, kiss_data(ui_frame(info))); });
    }

    GatedKeying keying;
    uint32_t id = 0;
    std::shared_ptr<PacketModem> m;
    std::future<Result<void>> ahead;
    std::future<Result<void>> behind;
};

// The burst behind is built, finds the channel clear and is keyed while
// something else holds the core lock: building takes no lock that the
// receiver or modem_stats need.
TEST_F(HeldBurstTest, ABurstIsBuiltAndKeyedWhileTheCoreLockIsHeldElsewhere) {
    ASSERT_NO_FATAL_FAILURE(start_held());
    ASSERT_NO_FATAL_FAILURE(queue_behind());

    StopSignal holding;
    StopSignal let_go;
    std::thread holder([&] {
        m->with_core([&](PacketModem::Core&) {
            holding.stop();
            let_go.wait();
        });
    });
    ASSERT_TRUE(holding.wait_for(30s));
    keying.release.stop();
    const bool keyed_again = eventually([&] { return keying.log->taken().size() >= 3; }, 30s);
    let_go.stop();
    holder.join();
    EXPECT_TRUE(keyed_again) << "the burst behind waited for the core lock";
    auto a = ahead.get();
    EXPECT_TRUE(a) << a.error();
    auto b = behind.get();
    EXPECT_TRUE(b) << b.error();
    EXPECT_EQ(keying.log->taken(), (std::vector<std::string>{"on", "off", "on", "off"}));
}

// The busy limit counts the wait for a clear channel only: an hour spent
// behind another burst is no time the channel was busy.
TEST_F(HeldBurstTest, TheBusyLimitCountsOnlyTheWaitForAClearChannel) {
    testing::ManualClock clock;
    deps->clock = clock.modem_clock();
    deps->busy_limit = 1000ms;
    ASSERT_NO_FATAL_FAILURE(start_held());
    ASSERT_TRUE(hear_carrier(id));
    ASSERT_NO_FATAL_FAILURE(queue_behind());
    clock.set(clock.now() + 1h);
    const size_t seen = clock.reads();
    keying.release.stop();
    auto a = ahead.get();
    ASSERT_TRUE(a) << a.error();
    // The burst behind has found the channel busy, and goes on looking.
    ASSERT_TRUE(clock.wait_for_reads(seen + 3));
    EXPECT_EQ(behind.wait_for(0s), std::future_status::timeout);
    loops.back()->set_extra({});
    auto b = behind.get();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(m->snapshot().bursts_sent, 2u);
}

// A page that starts its modem as it loads finds the keying port of the
// page before it free, also when that page was in the middle of a burst.
TEST_F(ModemTest, AfterAPageLoadTheNextPageKeysThroughTheSamePort) {
    ExclusivePort port;
    deps->open_keying = port.opener();
    const uint32_t id = start_looped();
    auto m = modem(id);
    std::vector<uint8_t> bytes{0xC0, 0x01, 0xFF, 0xC0};  // a long head: long on the air
    const auto frame = kiss_data(ui_frame("cut"));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    auto w = std::async(std::launch::async, [&] { return modem_write(*m, bytes); });
    ASSERT_TRUE(eventually([&] { return m->snapshot().transmitting; }, 30s));

    EXPECT_EQ(stop_modems_for_page_load(*registry), 1u);
    auto next = start();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)["ptt"], "RTS on /dev/ttyUSB0");
    EXPECT_EQ(w.get().error(), "the modem was stopped");
    EXPECT_EQ(port.lines[0]->taken(), (std::vector<std::string>{"on", "off", "off", "released"}));
}

}  // namespace
}  // namespace corvane
