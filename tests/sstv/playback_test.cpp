// Playback of recordings on the fake sound backend: resampling to the
// output's rate, the position, stops, and a thread that ends late.

#include <gtest/gtest.h>

#include <corvane/wav.hpp>

#include "../sound/support.hpp"
#include "send_support.hpp"
#include "sstv/playing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Resample, LinearInterpolationBetweenNeighbours) {
    const std::vector<float> s = {0, 1, 0, -1};
    EXPECT_EQ(resample_linear(s, 12000, 48000),
              (std::vector<float>{0, 0.25, 0.5, 0.75, 1, 0.75, 0.5, 0.25, 0, -0.25, -0.5, -0.75, -1,
                                  -1, -1, -1}));
    EXPECT_EQ(resample_linear(s, 48000, 24000), (std::vector<float>{0, 0}));
    EXPECT_EQ(resample_linear(s, 0, 48000), s);
    EXPECT_EQ(resample_linear(s, 44100, 44100), s);
    EXPECT_TRUE(resample_linear({}, 12000, 48000).empty());
}

class PlaybackTest : public testing::FakeSound {
  protected:
    void SetUp() override {
        FakeSound::SetUp();
        slot = std::make_shared<PlaybackSlot>();
        emit = [this](std::string_view name, nlohmann::ordered_json p) {
            sink.emit(name, std::move(p));
        };
    }
    void TearDown() override {
        stop_current_playback(*slot);
        EXPECT_TRUE(
            test::eventually([&] { return sink.named("sstv-playback").size() >= started; }));
        slot.reset();
        FakeSound::TearDown();
    }
    Result<void> play(const std::string& uri, std::optional<fs::path> path) {
        auto r = play_recording_file(slot, path, uri, emit);
        if (r) ++started;
        return r;
    }
    fs::path wav(const std::string& name, const std::vector<float>& samples, uint32_t rate) {
        auto path = dir / name;
        testing::write_file(path, corvane::encode_wav16(samples, rate));
        return path;
    }
    std::optional<std::string> current_uri() {
        std::lock_guard lock(slot->mu);
        if (!slot->playback) return std::nullopt;
        return slot->playback->uri;
    }

    test::TempDir tmp;
    fs::path dir = tmp.path();
    std::shared_ptr<PlaybackSlot> slot;
    RecordingEventSink sink;
    SendEventFn emit;
    size_t started = 0;
};

TEST_F(PlaybackTest, ARecordingIsPlayedAtTheOutputRateAndReportedOnce) {
    // 0.1 s at 12 kHz: a ramp, so the queued samples show the interpolation.
    std::vector<float> ramp(1200);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.1f + static_cast<float>(i % 100) / 400.0f;
    ASSERT_TRUE(play("sstv://localhost/pictures/a.wav", wav("a.wav", ramp, 12000)));
    EXPECT_EQ(current_uri(), "sstv://localhost/pictures/a.wav");
    const double first = playback_position(*slot);
    EXPECT_GE(first, 0.0);
    EXPECT_LE(first, 0.1);

    auto out = fake->stream(0);
    ASSERT_TRUE(out);
    // The playback thread queues the recording when it gets to run: render
    // only once it is there, or the output hears nothing but silence.
    std::shared_ptr<PlayQueue> queue;
    {
        std::lock_guard lock(slot->mu);
        ASSERT_TRUE(slot->playback);
        queue = slot->playback->link.play_queue;
    }
    ASSERT_TRUE(test::eventually([&] { return queue->snapshot().queued > 0; }, 30s));
    std::vector<float> heard;
    while (!sink.named("sstv-playback").size() && heard.size() < 48000 * 10) {
        auto block = render(*out, 960);
        heard.insert(heard.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(sink.wait_for("sstv-playback", 1, 30s));
    // One buffer more: what follows the recording is silence.
    auto after = render(*out, 960);
    heard.insert(heard.end(), after.begin(), after.end());
    // The thread has reported: wait for its end, so that a second report would show.
    ASSERT_TRUE(testing::threads_back_to(baseline));
    ASSERT_EQ(sink.named("sstv-playback").size(), 1u);
    EXPECT_EQ(sink.named("sstv-playback")[0].text,
              R"({"uri":"sstv://localhost/pictures/a.wav","playing":false})");
    // Silence until the thread queued the recording, then four output samples
    // per recorded one, then silence again.
    size_t at = 0;
    while (at < heard.size() && heard[at] == 0.0f)
        ++at;
    ASSERT_LT(at + 4800, heard.size());
    for (size_t k = 0; k < ramp.size(); ++k)
        ASSERT_NEAR(heard[at + 4 * k], ramp[k], 1.0 / 16384) << k;
    EXPECT_EQ(heard[at + 4800], 0.0f);
    EXPECT_EQ(current_uri(), std::nullopt);
    EXPECT_EQ(playback_position(*slot), 0.0);
}

TEST_F(PlaybackTest, ALateThreadNeverClearsANewerPlaybackOfTheSameFile) {
    const auto path = wav("b.wav", std::vector<float>(48000, 0.1f), 48000);
    ASSERT_TRUE(play("b", path));
    ASSERT_TRUE(play("b", path));  // stops the first; its thread ends afterwards
    ASSERT_TRUE(sink.wait_for("sstv-playback", 1, 30s));
    EXPECT_EQ(current_uri(), "b");
    const double a = playback_position(*slot);
    EXPECT_TRUE(test::eventually([&] { return playback_position(*slot) > a; }));
    EXPECT_LE(playback_position(*slot), 1.0);

    stop_current_playback(*slot);
    stop_current_playback(*slot);
    ASSERT_TRUE(sink.wait_for("sstv-playback", 2, 30s));
    EXPECT_EQ(playback_position(*slot), 0.0);
}

TEST_F(PlaybackTest, FailuresLeaveNothingPlaying) {
    ASSERT_TRUE(play("c", wav("c.wav", std::vector<float>(48000, 0.1f), 48000)));
    auto missing = play("gone", dir / "gone.wav");
    EXPECT_EQ(missing.error(),
              "Could not play the recording: could not read the recording: No "
              "such file or directory (os error 2)");
    EXPECT_EQ(current_uri(), std::nullopt);  // the one playing was stopped first
    testing::write_file(dir / "text.wav", {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(play("t", dir / "text.wav").error(),
              "Could not play the recording: could not read the recording: not a WAV file");
    EXPECT_EQ(play("x", std::nullopt).error(), "Could not play the recording: no such file");
    fake->set_default(Flow::Render, std::nullopt);
    auto no_output = play("c", dir / "c.wav");
    ASSERT_FALSE(no_output);
    EXPECT_EQ(no_output.error().rfind("Could not play the recording: ", 0), 0u);
    EXPECT_EQ(current_uri(), std::nullopt);
}

}  // namespace
}  // namespace corvane
