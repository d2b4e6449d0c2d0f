// Decoding of audio impaired with sox (fixed seed): noise ladder, levels,
// twist, clock error, HF mistuning, and long noise that must decode nothing.
// The minimum counts are regression guards measured on this decoder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <unistd.h>

#include "corvane/wav.hpp"
#include "support.hpp"
#include "temp_dir.hpp"

namespace afsk {
namespace {

namespace fs = std::filesystem;

class Sox : public ::testing::Test {
  public:
    corvane::test::TempDir dir;

    void SetUp() override {
        ASSERT_EQ(std::system("command -v sox >/dev/null 2>&1"), 0) << "sox must be on PATH";
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    void run(const std::string& command) {
        ASSERT_EQ(std::system(("sox -R -V1 " + command).c_str()), 0) << command;
    }

    // Writes clean audio and returns the impaired copy made by `effects` and
    // mixed with white noise of the given level (0: none).
    std::vector<float> impair(const std::vector<float>& clean, uint32_t rate,
                              const std::string& effects, double noise) {
        const auto clean_path = path("clean.wav"), out = path("out.wav");
        EXPECT_TRUE(corvane::write_wav16_file(clean_path, clean, rate).ok());
        std::string source = clean_path;
        if (noise > 0) {
            const double seconds = static_cast<double>(clean.size()) / rate;
            run("-n -r " + std::to_string(rate) + " -b 16 -c 1 " + path("noise.wav") + " synth " +
                std::to_string(seconds) + " whitenoise vol " + std::to_string(noise));
            run("-m -v 1 " + clean_path + " -v 1 " + path("noise.wav") + " " + path("mixed.wav"));
            source = path("mixed.wav");
        }
        run(source + " " + out + " " + effects);
        auto wav = corvane::read_wav_file(out);
        EXPECT_TRUE(wav.ok());
        return wav.ok() ? wav->samples : std::vector<float>{};
    }
};

struct Count {
    size_t good = 0;
    size_t wrong = 0;
};

Count count(const char* mode, bool maximum, uint32_t rate, const std::vector<float>& audio,
            const std::set<std::vector<uint8_t>>& sent) {
    Receiver rx(modem_config(mode, maximum), rate);
    Count c;
    for (const auto& f : test::decode_audio(rx, audio))
        (sent.count(f.bytes) ? c.good : c.wrong)++;
    return c;
}

// Short bursts (200 ms of head flags) at amplitude 0.2, so that the noise
// steps stay clear of clipping.
std::vector<float> clean_audio(const std::vector<std::vector<uint8_t>>& frames,
                               const ModemProfile& profile) {
    KissParams p;
    p.txdelay = 20;
    return test::make_audio(frames, profile, 48000, 0, 1, 0.2, p, 0.2);
}

struct Step {
    const char* what;
    const char* effects;
    double noise;
    size_t min_normal;
    size_t min_maximum;
};

// Every step at both efforts: no wrong frame, at least the stored count, and
// maximum effort never below normal effort. At 1200 baud a repair that only
// its own decoder stands for goes out only with no doubtful bit left untried
// (a repaired APRS frame with binary information, as these are, only with a
// second reading, at maximum effort a decoder of another filter that found
// it within few tries; at 300 baud one whose levels the FCS covers also
// within a few tries alone): the frames this loses are the price of never
// delivering a changed one.
void ladder(Sox& sox, const char* mode, const std::vector<float>& clean, size_t frames,
            const std::set<std::vector<uint8_t>>& sent, std::initializer_list<Step> steps) {
    const uint32_t rate = 48000;
    for (const auto& s : steps) {
        const auto audio = sox.impair(clean, rate, s.effects, s.noise);
        const Count normal = count(mode, false, rate, audio, sent);
        const Count maximum = count(mode, true, rate, audio, sent);
        std::printf("%s %-22s normal %zu/%zu maximum %zu/%zu\n", mode, s.what, normal.good, frames,
                    maximum.good, frames);
        EXPECT_EQ(normal.wrong, 0u) << s.what;
        EXPECT_EQ(maximum.wrong, 0u) << s.what;
        EXPECT_GE(normal.good, s.min_normal) << s.what;
        EXPECT_GE(maximum.good, s.min_maximum) << s.what;
        EXPECT_GE(maximum.good, normal.good) << s.what;
    }
}

TEST_F(Sox, Vhf1200Ladder) {
    const auto frames = test::make_frames(20, 77, 80);
    const std::set<std::vector<uint8_t>> sent(frames.begin(), frames.end());
    const auto clean = clean_audio(frames, vhf1200());
    ladder(*this, "vhf1200", clean, frames.size(), sent,
           {
               {"noise 0.1", "", 0.1, 20, 20},
               {"noise 0.3", "", 0.3, 20, 20},
               {"noise 0.35", "", 0.35, 17, 20},
               {"noise 0.4", "", 0.4, 6, 11},
               {"noise 0.45", "", 0.45, 1, 2},
               {"low level -40 dB", "vol 0.01", 0.0, 20, 20},
               {"clipped", "vol 20", 0.0, 20, 20},
               {"de-emphasis", "lowpass -1 600", 0.05, 20, 20},
               {"pre-emphasis", "highpass -1 4000", 0.05, 20, 20},
               {"clock +1 %", "speed 1.01", 0.1, 20, 20},
               {"clock -1 %", "speed 0.99", 0.1, 20, 20},
           });
}

TEST_F(Sox, Hf300Ladder) {
    const auto frames = test::make_frames(10, 78, 60);
    const std::set<std::vector<uint8_t>> sent(frames.begin(), frames.end());
    const auto clean = clean_audio(frames, hf300());
    ladder(*this, "hf300", clean, frames.size(), sent,
           {
               {"noise 0.3", "", 0.3, 10, 10},
               {"noise 0.5", "", 0.5, 10, 10},
               {"noise 0.7", "", 0.7, 9, 10},
               {"noise 0.8", "", 0.8, 5, 6},
               {"noise 0.9", "", 0.9, 2, 2},
               {"clipped", "vol 20", 0.0, 10, 10},
               {"clock +1 %", "speed 1.01", 0.2, 10, 10},
           });
    for (double shift : {-40.0, 40.0}) {
        ModemProfile tuned = hf300();
        tuned.mark_hz += shift;
        tuned.space_hz += shift;
        const auto mistuned = clean_audio(frames, tuned);
        ladder(*this, "hf300", mistuned, frames.size(), sent,
               {{shift < 0 ? "mistuned -40 Hz" : "mistuned +40 Hz", "", 0.3, 10, 10}});
    }
}

TEST_F(Sox, TenMinutesOfNoiseDecodeNothing) {
    const uint32_t rate = 11025;
    run("-n -r " + std::to_string(rate) + " -b 16 -c 1 " + path("noise.wav") +
        " synth 600 whitenoise vol 0.5");
    auto wav = corvane::read_wav_file(path("noise.wav"));
    ASSERT_TRUE(wav.ok());
    ASSERT_EQ(wav->samples.size(), 600u * rate);
    for (const char* mode : {"vhf1200", "hf300"}) {
        Receiver rx(modem_config(mode, false), rate);
        EXPECT_TRUE(test::decode_audio(rx, wav->samples).empty()) << mode;
    }
}

// Maximum effort runs over a hundred decoders on the noise; none of them
// may hand on a frame. At 22050 Hz, a minute at a time.
TEST(Noise, TenMinutesOfWhiteNoiseGiveNoFrameAtMaximumEffort) {
    const uint32_t rate = 22050;
    std::mt19937 rng(600);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    Receiver rx(modem_config("vhf1200", true), rate);
    std::vector<ReceivedFrame> got;
    std::vector<float> minute(rate * 60);
    for (int m = 0; m < 10; ++m) {
        for (float& x : minute)
            x = noise(rng);
        test::decode_into(rx, minute, got);
    }
    EXPECT_TRUE(got.empty()) << got.size() << " frames from noise";
}

}  // namespace
}  // namespace afsk
