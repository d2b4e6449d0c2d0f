/*
 * Checks the low-pass tap design, the decimator and the FM demodulator with synthetic sines from
 * tone(). Taps are recomputed independently from the windowed-sinc formula. The decimator and
 * demodulator are driven sample by sample or in blocks, and their output counts, gains and
 * frequency readings are compared with values derived from the input rate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "corvane/sstv/filters.hpp"

using namespace corvane::sstv;

namespace {
// A sine starting at phase zero, with amplitude 0.5 unless another is given.
std::vector<float> tone(double hz, double rate, std::size_t n, double amplitude = 0.5) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return out;
}
}  // namespace

TEST(LowpassTaps, MatchTheWindowedSincFormula) {
    // fc is the cut-off as a fraction of the sample rate, 2800/48000 ≈ 0.0583.
    const double fc = 2800.0 / 48000.0;
    const auto taps = lowpass_taps(33, fc);
    ASSERT_EQ(taps.size(), 33u);
    EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-6);
    double sum = 0;
    std::vector<double> raw(33);
    for (int i = 0; i < 33; ++i) {
        // c runs from -16 to 16 around the middle tap. The centre value 2·fc is the sinc's limit
        // at c = 0, and the window is a Hamming window over 32 intervals.
        const double c = i - 16;
        const double h = c == 0 ? 2 * fc : std::sin(2 * M_PI * fc * c) / (M_PI * c);
        raw[i] = h * (0.54 - 0.46 * std::cos(2 * M_PI * i / 32));
        sum += raw[i];
    }
    for (int i = 0; i < 33; ++i) {
        EXPECT_NEAR(taps[i], raw[i] / sum, 1e-6) << i;
        // This is exact equality, so the taps must be bit-for-bit symmetric.
        EXPECT_EQ(taps[i], taps[32 - i]) << i;
    }
    EXPECT_EQ(lowpass_taps(32, fc).size(), 33u);  // the lowest bit is set
}

TEST(LowPassDecimator, FactorsAndOneOutputPerFactor) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t factor;
        double out_rate;
    };
    for (const Case& c : {Case{48000, 4, 12000}, Case{44100, 4, 11025}, Case{12000, 1, 12000},
                          Case{8000, 1, 8000}, Case{1000, 1, 1000}, Case{96000, 8, 12000}}) {
        // The cases map 48000 and 44100 to factor 4, 96000 to 8, and 12000 and below to 1;
        // out_rate is the rate divided by the factor.
        LowPassDecimator d(c.rate, 3000);
        EXPECT_EQ(d.factor(), c.factor) << c.rate;
        EXPECT_DOUBLE_EQ(d.out_rate(), c.out_rate) << c.rate;
        int outputs = 0;
        // There is exactly one output per factor inputs, so 100·factor pushes give 100 outputs.
        for (int i = 0; i < 100 * static_cast<int>(c.factor); ++i)
            outputs += d.push(1.0f).has_value();
        EXPECT_EQ(outputs, 100);
    }
    // Unit gain at 0 Hz once the ring is full; a tone far above the cut-off is cut.
    LowPassDecimator d(48000, 3000);
    float last = 0;
    // The taps sum to 1, so a constant input of 1 settles at an output of 1.
    for (int i = 0; i < 200; ++i) {
        if (auto y = d.push(1.0f)) last = *y;
    }
    EXPECT_NEAR(last, 1.0, 1e-5);
    LowPassDecimator fresh(48000, 3000);
    double peak = 0;
    for (float x : tone(10000, 48000, 4000, 1.0)) {
        if (auto y = fresh.push(x)) peak = std::max(peak, std::fabs(static_cast<double>(*y)));
    }
    EXPECT_LT(peak, 0.1);  // about -22 dB at 10 kHz for 33 taps
}

TEST(FmDemodulator, SizesFollowTheRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t taps;
        std::uint64_t factor;
        double out_rate;
    };
    for (const Case& c :
         {Case{48000, 107, 4, 12000}, Case{44100, 97, 4, 11025}, Case{12000, 27, 1, 12000},
          Case{8000, 19, 1, 8000}, Case{1000, 9, 1, 1000}}) {
        FmDemodulator fm(c.rate);
        // The tap count grows with the rate, and each of the five listed counts is odd.
        EXPECT_EQ(fm.tap_count(), c.taps) << c.rate;
        EXPECT_EQ(fm.factor(), c.factor) << c.rate;
        EXPECT_DOUBLE_EQ(fm.out_rate(), c.out_rate) << c.rate;
    }
}

TEST(FmDemodulator, ReadsSteadyTonesAndClamps) {
    struct Case {
        std::uint32_t rate;
        double hz;
        double expect;
        double tolerance;
    };
    for (const Case& c :
         {Case{48000, 1900, 1900, 1}, Case{44100, 1200, 1200, 1}, Case{12000, 2300, 2300, 1},
          Case{8000, 1500, 1500, 1}, Case{48000, 500, 750, 0}, Case{48000, 3000, 2650, 0}}) {
        FmDemodulator fm(c.rate);
        std::vector<FmOutput> out;
        // Half a second of tone is fed. With integer division, 44100 gives 22050 / 4 = 5512
        // outputs.
        fm.process(tone(c.hz, c.rate, c.rate / 2), out);
        ASSERT_EQ(out.size(), c.rate / 2 / fm.factor());
        // 1700 is the midpoint of the 750..2650 clamp range.
        EXPECT_FLOAT_EQ(out[0].hz, 1700.0f);  // against a zero previous value
        double mean = 0;
        std::size_t n = 0;
        // Only the second half is averaged, which leaves the filter's settling out, and every
        // reading there must stay within 750..2650.
        for (std::size_t i = out.size() / 2; i < out.size(); ++i, ++n) {
            mean += out[i].hz;
            EXPECT_GE(out[i].hz, 750.0f);
            EXPECT_LE(out[i].hz, 2650.0f);
        }
        // 500 Hz and 3000 Hz lie outside the range and carry tolerance 0, so only the clamp bounds
        // are checked for them.
        if (c.tolerance > 0) {
            EXPECT_NEAR(mean / n, c.expect, c.tolerance) << c.hz;
        }
    }
}

TEST(FmDemodulator, BlocksAndBadSamplesDoNotDisturbTheTrack) {
    const auto input = tone(1700, 48000, 9600);
    FmDemodulator whole(48000), split(48000);
    std::vector<FmOutput> a, b;
    whole.process(input, a);
    split.process({}, b);
    EXPECT_TRUE(b.empty());
    // 9600 = 7 × 1371 + 3, so the last block has 3 samples, and the min keeps the subspan inside
    // the input.
    for (std::size_t i = 0; i < input.size(); i += 7) {
        split.process(
            std::span<const float>(input).subspan(i, std::min<std::size_t>(7, input.size() - i)),
            b);
    }
    ASSERT_EQ(a.size(), b.size());
    // Outputs must match exactly, so the demodulator carries all of its state across block
    // boundaries.
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].hz, b[i].hz);

    // A NaN or infinity counts as silence; the track recovers once the filter has passed it.
    auto spoiled = input;
    spoiled[1000] = std::numeric_limits<float>::quiet_NaN();
    spoiled[1001] = std::numeric_limits<float>::infinity();
    FmDemodulator fm(48000);
    std::vector<FmOutput> c;
    fm.process(spoiled, c);
    for (const FmOutput& o : c) {
        EXPECT_TRUE(std::isfinite(o.hz) && std::isfinite(o.i) && std::isfinite(o.q));
    }
    // The last output equals the clean run's bit for bit, so the bad samples leave no lasting
    // trace.
    EXPECT_EQ(c.back().hz, a.back().hz);
}
