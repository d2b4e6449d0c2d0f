// Profiles, front-end construction and the filters' design.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "afsk/filter.hpp"
#include "afsk/front_end.hpp"
#include "afsk/receiver.hpp"
#include "support.hpp"

namespace afsk {
namespace {

double gain_at(const std::vector<float>& taps, double f) {
    const double m = static_cast<double>(taps.size() - 1);
    double g = 0.0;
    for (size_t i = 0; i < taps.size(); ++i) {
        g += taps[i] * std::cos((static_cast<double>(i) - m / 2) * 2 * std::numbers::pi * f);
    }
    return g;
}

TEST(Profiles, ModeTextAndAmplitude) {
    EXPECT_EQ(profile_for_mode("hf300").name, "hf300");
    for (const char* other : {"HF300", "hf300 ", "", "vhf1200", "x"}) {
        EXPECT_EQ(profile_for_mode(other).name, "vhf1200") << other;
    }
    EXPECT_EQ(modem_config("vhf1200", false, -1.0).tx_amplitude, 0.0);
    EXPECT_EQ(modem_config("vhf1200", false, 2.0).tx_amplitude, 1.0);
    EXPECT_EQ(modem_config("vhf1200", false).tx_amplitude, 0.6);
    EXPECT_EQ(modem_config("vhf1200", false, std::nan("")).tx_amplitude, 0.0);
}

TEST(Profiles, FrontEndAndDecoderCounts) {
    struct Case {
        const char* mode;
        bool maximum;
        size_t front_ends, decoders;
        uint64_t centre;
    };
    // Maximum effort runs normal effort's front ends alongside its own.
    for (const auto& c : {Case{"vhf1200", false, 2, 12, 2}, Case{"vhf1200", true, 8, 150, 8},
                          Case{"hf300", false, 1, 5, 2}, Case{"hf300", true, 3, 59, 13}}) {
        const Receiver rx(modem_config(c.mode, c.maximum), 48000);
        EXPECT_EQ(rx.front_ends().size(), c.front_ends) << c.mode << c.maximum;
        EXPECT_EQ(rx.decoder_count(), c.decoders) << c.mode << c.maximum;
        EXPECT_EQ(rx.front_ends()[0].centre, c.centre) << c.mode << c.maximum;
    }
}

TEST(Profiles, MaximumEffortRepairsOnlyAroundEachCentre) {
    struct Case {
        const char* mode;
        bool maximum;
        std::vector<uint32_t> repairing;  // decoders of every front end
        // of the front ends normal effort runs alongside at maximum effort
        std::vector<uint32_t> steady = {};
    };
    const std::vector<Case> cases{
        {"vhf1200", false, {0, 1, 2, 3, 4, 5}},
        {"vhf1200", true, {7, 8, 9}, {1, 2, 3}},  // -1, 0 and +1 dB; -3.6, 0.8, 5.2 dB
        {"hf300", false, {0, 1, 2, 3, 4}},
        // Slices -3, 0, +3 dB at offsets -50 to +50 Hz.
        {"hf300", true, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        const Receiver rx(modem_config(c.mode, c.maximum), 48000);
        for (const auto& fe : rx.front_ends()) {
            std::vector<uint32_t> repairing;
            for (uint32_t d = 0; d < fe.decoders.size(); ++d) {
                if (fe.decoders[d].repair) repairing.push_back(d);
            }
            const bool steady = fe.profile.name.ends_with(", steady clock");
            EXPECT_EQ(steady, c.maximum && fe.profile.clock_rate_gain > 0.0) << fe.profile.name;
            EXPECT_EQ(repairing, steady ? c.steady : c.repairing)
                << c.mode << " " << c.maximum << " " << fe.profile.name;
        }
    }
}

TEST(FrontEnd, DecimationRateAndWindow) {
    struct Case {
        const char* mode;
        uint32_t rate;
        uint64_t d;
        double fs;
        uint64_t n_first, n_second;  // first two front ends at maximum effort
    };
    for (const auto& c :
         {Case{"vhf1200", 48000, 4, 12000, 12, 15}, Case{"hf300", 48000, 8, 6000, 30, 30},
          Case{"vhf1200", 44100, 4, 11025, 11, 14}, Case{"hf300", 44100, 7, 6300, 32, 32},
          Case{"vhf1200", 5000, 1, 5000, 5, 6}}) {
        const Receiver rx(modem_config(c.mode, true), c.rate);
        const auto& fe = rx.front_ends();
        EXPECT_EQ(fe[0].decimation, c.d) << c.mode << c.rate;
        EXPECT_DOUBLE_EQ(fe[0].rate, c.fs) << c.mode << c.rate;
        EXPECT_EQ(fe[0].window_len, c.n_first) << c.mode << c.rate;
        EXPECT_EQ(fe[1].window_len, c.n_second) << c.mode << c.rate;
    }
}

TEST(FrontEnd, FilterGainsAndToneTables) {
    const auto vhf = Receiver(modem_config("vhf1200", true), 48000);
    for (const auto& fe : vhf.front_ends()) {
        EXPECT_NEAR(gain_at(fe.band_taps, 1800.0 / fe.rate), 1.0, 1e-6);
        EXPECT_NEAR(gain_at(fe.lowpass_taps, 0.0), 1.0, 1e-6);
        EXPECT_LT(std::fabs(gain_at(fe.band_taps, 200.0 / fe.rate)), 0.05);
        EXPECT_EQ(fe.lowpass_taps.size(), 33u);
    }
    const auto hf = Receiver(modem_config("hf300", true), 48000);
    for (const auto& fe : hf.front_ends()) {
        EXPECT_NEAR(gain_at(fe.band_taps, 1700.0 / fe.rate), 1.0, 1e-6);
        EXPECT_EQ(fe.lowpass_taps.size(), 121u);
        EXPECT_EQ(fe.band_taps.size(), 65u);
    }
    const auto& first = hf.front_ends()[0];
    ASSERT_EQ(first.window_len, 30u);
    EXPECT_EQ(first.tones.size(), 4u * 270u);
    // Decoder 13: slice 0 dB (gain 1) at offset 0 Hz (the fifth of nine).
    EXPECT_FLOAT_EQ(first.gain[13], 1.0f);
    const size_t j = 13 / first.slices;
    EXPECT_EQ(first.profile.offsets[j], 0.0);
    for (size_t k = 0; k < 30; ++k) {
        const double a = 2 * std::numbers::pi * (1600.0 - 100.0) * k / 6000.0;
        EXPECT_NEAR(first.tones[k * 4 + 0], std::cos(a), 1e-6);
        EXPECT_NEAR(first.tones[k * 4 + 1], std::sin(a), 1e-6);
    }

    FrontEndProfile flat;
    const ModemConfig config;
    const auto no_band = build_front_end(flat, vhf1200(), config, 48000);
    EXPECT_TRUE(no_band.band_taps.empty());
}

TEST(Filter, DesignLowpassFollowsTheWindowedSinc) {
    // scipy.signal.firwin(33, 3200, window="hamming", fs=48000)[:17] (scipy 1.10):
    // the first half of the 1200-baud input filter at 48 kHz; the rest mirrors it.
    const double firwin[17] = {
        6.446498561e-04,  -4.598251445e-19, -1.059209582e-03, -2.854416632e-03, -5.394611458e-03,
        -8.151722684e-03, -9.991520440e-03, -9.321346140e-03, -4.448599092e-03, 5.929032125e-03,
        2.223524378e-02,  4.367927404e-02,  6.819399727e-02,  9.270021529e-02,  1.136591553e-01,
        1.277903887e-01,  1.327789393e-01};
    const double fc = 3200.0 / 48000.0;
    const auto h = design_lowpass(33, fc);
    const auto ref = test::windowed_sinc_lowpass(33, fc);
    ASSERT_EQ(h.size(), 33u);
    ASSERT_EQ(ref.size(), 33u);
    for (size_t i = 0; i < 33; ++i) {
        const double want = firwin[i < 17 ? i : 32 - i];
        EXPECT_NEAR(h[i], want, 1e-7) << i;
        EXPECT_NEAR(ref[i], want, 1e-9) << "the reference, tap " << i;
    }
    EXPECT_EQ(design_lowpass(32, fc).size(), 33u) << "an even count gains one tap";
    const std::vector<float> a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, b(11, 2.0f);
    EXPECT_FLOAT_EQ(dot(a.data(), b.data(), a.size()), 132.0f);
}

// Text frames near the noise floor, flat and with the space tone lifted by a
// first-order pre-emphasis, read by normal effort with six slices within
// 2.5 dB of the balance, its front ends comparing the tones' magnitudes or
// their energies. The sign of each comparison is the same; the slicer's
// threshold, smoothing and the confidences repair ranks bits by are not.
// Energies gained most through repair; with repair bounded by the candidates
// it checks, they read as many (59 of 160 each; 72 against 81 before), and
// must read no fewer.
TEST(FrontEnd, EnergyDiscriminatorReadsMoreNearTheNoiseFloor) {
    constexpr uint32_t kRate = 44100;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 40; ++i) {
        frames.push_back(test::ui_frame(">The quick brown fox jumps over the lazy dog " +
                                        std::to_string(1000 + i)));
    }
    struct Case {
        float emphasis, noise;
    };
    size_t magnitudes = 0, energies = 0;
    for (const auto& c :
         {Case{0.0f, 0.54f}, Case{0.0f, 0.6f}, Case{0.5f, 0.3f}, Case{0.5f, 0.324f}}) {
        auto audio = test::make_audio(frames, vhf1200(), kRate);
        float prev = 0.0f;
        for (float& x : audio) {
            const float u = x;
            x = u - c.emphasis * prev;
            prev = u;
        }
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, c.noise);
        for (float& x : audio)
            x += noise(rng);
        const auto count = [&](bool energy) {
            ModemConfig config = modem_config("vhf1200", false);
            // As maximum effort, whose front ends compare energies, judges
            // repairs of levels far apart.
            config.repair_far_alone = false;
            for (auto& fp : config.front_ends) {
                fp.slices = {-2.5, -1.5, -0.5, 0.5, 1.5, 2.5};
                fp.compare_energy = energy;
            }
            Receiver rx(config, kRate);
            size_t good = 0;
            for (const auto& f : test::decode_audio(rx, audio)) {
                EXPECT_NE(std::find(frames.begin(), frames.end(), f.bytes), frames.end());
                ++good;
            }
            return good;
        };
        magnitudes += count(false);
        energies += count(true);
    }
    EXPECT_GE(energies, magnitudes) << magnitudes << " " << energies;
}

TEST(FrontEnd, OffsetEstimateInterpolatesTheQualityPeak) {
    FrontEndProfile p;
    p.offsets = {-25.0, 0.0, 25.0};
    const ModemConfig config;
    auto fe = build_front_end(p, hf300(), config, 48000);
    fe.quality = {0.2f, 0.5f, 0.4f};
    EXPECT_NEAR(offset_estimate(fe), 6.25, 1e-6);
    fe.quality = {0.9f, 0.5f, 0.4f};
    EXPECT_EQ(offset_estimate(fe), -25.0);
    p.offsets = {40.0};
    EXPECT_EQ(offset_estimate(build_front_end(p, hf300(), config, 48000)), 40.0);
}

// Sent frames the receiver delivered unchanged.
size_t frames_read(const ModemConfig& config, const std::vector<std::vector<uint8_t>>& sent,
                   const std::vector<float>& audio) {
    Receiver rx(config, 48000);
    size_t n = 0;
    for (const auto& f : test::decode_audio(rx, audio))
        n += std::find(sent.begin(), sent.end(), f.bytes) != sent.end();
    return n;
}

// Long frames (250 bytes, over 2,000 bits) from a sender whose clock is
// 1.5 % off, in noise: the first-order clock, pulled by every flicker of the
// slicer, drifts off the bits before such a frame ends; the clock that
// learns the sender's rate reads them all.
TEST(BitClock, LongFramesFromAClockOffByOneAndAHalfPercent) {
    std::mt19937 rng(62);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 12; ++i)
        frames.push_back(test::make_frame(rng, 2, 250));
    const ModemConfig config = modem_config("vhf1200", false);
    const ModemConfig first_order = test::first_order_clock(config);
    for (const double clock : {1.015, 1 / 1.015}) {
        // Audio made at a rate 1.5 % off and played at 48 kHz.
        auto audio =
            test::make_audio(frames, vhf1200(), static_cast<uint32_t>(48000 / clock), 0, 1, 0.05);
        std::normal_distribution<float> noise(0.0f, 0.4f);
        for (auto& x : audio)
            x += noise(rng);
        EXPECT_EQ(frames_read(config, frames, audio), frames.size()) << clock;
        EXPECT_LT(frames_read(first_order, frames, audio), frames.size()) << clock;
    }
}

}  // namespace
}  // namespace afsk
