/*
 * Each test builds a mode from the support fixtures or from JSON text and creates an Encoder with
 * a picture and a sample rate. It then pulls samples through fill() until fill() returns no value.
 * Tone frequencies are measured from the samples themselves, mostly at 12 kHz, where one
 * millisecond is exactly 12 samples. The silence and chain sources are checked for how they split
 * their output across fill() calls.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support.hpp"

using namespace corvane::sstv;

namespace {

// The frequency of a stretch of a pure sine, from its samples' phase advance
// (independent of the encoder's own tone bookkeeping).
double measured_hz(const std::vector<float>& s, std::size_t from, std::size_t to, double rate) {
    // Least-squares fit of cos(w) from x[n-1] + x[n+1] = 2 cos(w) x[n].
    double num = 0, den = 0;
    // Only samples with both neighbours inside [from, to) enter the sums, so `to` must not exceed
    // s.size().
    for (std::size_t n = from + 1; n + 1 < to; ++n) {
        num += (s[n - 1] + s[n + 1]) * static_cast<double>(s[n]);
        den += 2.0 * s[n] * s[n];
    }
    // acos gives the angle per sample in 0..π, so the result spans 0..rate/2. For example, a 1200
    // Hz tone at 12000 Hz makes num/den = cos(0.2π) ≈ 0.809.
    return std::acos(num / den) * rate / (2 * M_PI);
}

// The loop tests whether fill() returned a value, not whether the count is non-zero, so only the
// end mark stops it. Only the first *n samples of each block are kept.
std::vector<float> drain(SampleSource& source, std::size_t block = 999) {
    std::vector<float> out, buffer(block);
    while (auto n = source.fill(buffer))
        out.insert(out.end(), buffer.begin(), buffer.begin() + *n);
    return out;
}

}  // namespace

TEST(Encoder, RefusesAPictureOfTheWrongSize) {
    auto mode = sstv_test::fixture_mode("Tiny");
    // Tiny is 16x16, so 256 pixels are needed; 255 is refused.
    auto e = Encoder::create(mode, std::vector<std::uint32_t>(255), 12000);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "picture is not 16x16");
}

TEST(Encoder, VisHeaderTonesAndLength) {
    struct Case {
        int vis;
        double bits[8];
    };
    // Bits are listed least significant first, with 1300 Hz for 0 and 1100 Hz for 1. VIS 8 has its
    // only set bit at index 3. In every case the eighth tone makes the count of 1100 Hz bits even.
    const Case cases[] = {
        {8, {1300, 1300, 1300, 1100, 1300, 1300, 1300, 1100}},
        {0, {1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300}},
        {127, {1100, 1100, 1100, 1100, 1100, 1100, 1100, 1100}},
    };
    const double rate = 12000;
    for (const Case& c : cases) {
        auto mode = sstv_test::fixture_mode("Tiny");
        mode.vis = static_cast<std::uint8_t>(c.vis);
        auto e = Encoder::create(mode, std::vector<std::uint32_t>(256, 0xFF000000u), rate);
        // 10920 samples are 910 ms at 12 kHz: 300 ms leader, 10 ms break, 300 ms leader, 30 ms
        // start bit, eight 30 ms bits and a 30 ms stop bit.
        std::vector<float> s(10920);
        ASSERT_EQ(e->fill(s).value(), s.size());
        // The first sample is already one phase step into a 1900 Hz sine of amplitude 0.7, not
        // zero.
        EXPECT_FLOAT_EQ(s[0], static_cast<float>(std::sin(2 * M_PI * 1900 / rate) * 0.7));
        auto at = [&](double from_ms, double to_ms) {
            // Converts milliseconds to samples at 12 per ms and trims 24 samples (2 ms) from each
            // end so tone changes stay out of the fit. This holds only for rate 12000.
            return measured_hz(s, static_cast<std::size_t>(from_ms * 12 + 24),
                               static_cast<std::size_t>(to_ms * 12 - 24), rate);
        };
        EXPECT_NEAR(at(0, 300), 1900, 0.5);
        EXPECT_NEAR(at(300, 310), 1200, 0.5);
        EXPECT_NEAR(at(310, 610), 1900, 0.5);
        EXPECT_NEAR(at(610, 640), 1200, 0.5);
        for (int b = 0; b < 8; ++b)
            EXPECT_NEAR(at(640 + 30 * b, 670 + 30 * b), c.bits[b], 0.5) << b;
        EXPECT_NEAR(at(880, 910), 1200, 0.5);
        // The header alone completes no picture line.
        EXPECT_EQ(e->lines_done(), 0u);
    }
}

TEST(Encoder, SoundLengthLeadInAndLinesDone) {
    auto mode = sstv_test::fixture_mode("Tiny");
    for (double lead_in : {0.0, 1000.0, -20.0}) {
        mode.lead_in_ms = lead_in;
        for (double rate : {12000.0, 44100.0, 8000.0}) {
            auto e = Encoder::create(mode, sstv_test::test_picture(16, 16), rate);
            // sound_ms adds the lead-in as given, even when it is negative: 16 scans of 54 ms,
            // plus the 910 ms header, plus lead_in.
            EXPECT_DOUBLE_EQ(e->sound_ms(), 16 * 54 + 910 + lead_in);
            std::vector<float> buffer(1000);
            std::size_t total = 0;
            while (auto n = e->fill(buffer)) {
                total += *n;
                EXPECT_LE(e->lines_done(), 16u);
            }
            // The sample count treats a negative lead-in as none. For example, lead-in 0 at 44100
            // Hz gives 1774 × 44.1 = 78233.4, which rounds up to 78234. The 1e-9 keeps an exact
            // product such as 1774 × 12 = 21288 from being pushed one sample higher by rounding
            // noise.
            const double ms = 16 * 54 + 910 + std::max(0.0, lead_in);
            EXPECT_EQ(total, static_cast<std::size_t>(std::ceil(ms * rate / 1000 - 1e-9)))
                << rate << " " << lead_in;
            EXPECT_EQ(e->lines_done(), 16u);
            EXPECT_FALSE(e->fill(buffer).has_value());  // the end mark stays
        }
    }
    // With a lead-in, the stop bit runs on at 1200 Hz for that long.
    mode.lead_in_ms = 1000;
    auto e = Encoder::create(mode, std::vector<std::uint32_t>(256, 0xFFFFFFFFu), 12000);
    auto s = drain(*e);
    // The 1000 ms lead-in is 12000 samples placed right after the 10920-sample header.
    EXPECT_NEAR(measured_hz(s, 10920 + 24, 10920 + 12000 - 24, 12000), 1200, 0.5);
    // Then the sync, the porch and the white pixels.
    const std::size_t scan0 = 10920 + 12000;
    // From 0.5 to 4.5 ms into the first scan the tone reads 1200 Hz. From 7 to 21 ms in, the
    // all-white pixels read 2300 Hz.
    EXPECT_NEAR(measured_hz(s, scan0 + 6, scan0 + 54, 12000), 1200, 0.5);
    EXPECT_NEAR(measured_hz(s, scan0 + 72 + 12, scan0 + 72 + 180, 12000), 2300, 0.5);
}

TEST(Encoder, ColourConversions) {
    // Y runs from 16 for black to about 235 for white, and U and V sit at 128 for grey.
    EXPECT_DOUBLE_EQ(rgb_to_y(0, 0, 0), 16);
    EXPECT_NEAR(rgb_to_y(255, 255, 255), 235.0002, 1e-4);
    EXPECT_NEAR(rgb_to_u(255, 255, 255), 128, 1e-9);
    EXPECT_NEAR(rgb_to_v(0, 0, 0), 128, 1e-9);
    // BT.601 studio range: pure blue has the largest Cb, pure red the largest Cr.
    EXPECT_NEAR(rgb_to_u(0, 0, 255), 240, 0.1);
    EXPECT_NEAR(rgb_to_v(255, 0, 0), 240, 0.1);
    // Red's Y is 16 plus 65.738 × 255/256, so the red weight is applied as 65.738/256 per unit of
    // input.
    EXPECT_NEAR(rgb_to_y(255, 0, 0), 16 + 65.738 * 255 / 256, 1e-9);
}

TEST(Encoder, ChromaIsSharedByLinePairsOnlyWithTwoLayouts) {
    // Rows alternate red and blue; measure the U segment of scans 0 and 1.
    std::vector<std::uint32_t> pixels(256);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x)
            pixels[y * 16 + x] = y % 2 ? 0xFF0000FFu : 0xFFFF0000u;
    }
    // Each scan of mode T is 10 ms of sync, then 32 ms of U pixels, 42 ms in all. LAYOUT3 is a
    // placeholder that is replaced below either by nothing or by a third identical layout.
    const std::string two =
        "[{\"name\": \"T\", \"vis\": 1, \"width\": 16, \"height\": 16, \"linesPerScan\": 1,"
        " \"colour\": \"yuv\", \"layouts\": [[[\"sync\", 10], [\"pixels\", 32, \"U\"]],"
        " [[\"sync\", 10], [\"pixels\", 32, \"U\"]]LAYOUT3]}]";
    const double rate = 12000;
    auto u_hz = [&](const std::string& text, int scan) {
        auto mode = find_mode(text, "T").value();
        auto e = Encoder::create(mode, pixels, rate);
        auto s = drain(*e);
        // A scan starts after the 10920 header samples, plus 42 ms × 12 samples for each earlier
        // scan, plus 120 samples (10 ms) of sync. Then 12 samples are trimmed from each end of the
        // 384-sample pixel run.
        const std::size_t start = 10920 + static_cast<std::size_t>(scan * 42 * 12) + 120;
        return measured_hz(s, start + 12, start + 32 * 12 - 12, rate);
    };
    std::string pair = two;
    pair.replace(pair.find("LAYOUT3"), 7, "");
    std::string three = two;
    three.replace(three.find("LAYOUT3"), 7, ", [[\"sync\", 10], [\"pixels\", 32, \"U\"]]");
    // Pixel values map to 1500 + value × 800/255 Hz, so 0 gives 1500 and 255 gives 2300. With two
    // layouts both scans carry the mean of red's and blue's U; with three, each scan carries its
    // own row's U.
    const double mean_u = (rgb_to_u(255, 0, 0) + rgb_to_u(0, 0, 255)) / 2;
    EXPECT_NEAR(u_hz(pair, 0), 1500 + mean_u * 800 / 255, 0.5);
    EXPECT_NEAR(u_hz(pair, 1), 1500 + mean_u * 800 / 255, 0.5);
    EXPECT_NEAR(u_hz(three, 0), 1500 + rgb_to_u(255, 0, 0) * 800 / 255, 0.5);
    EXPECT_NEAR(u_hz(three, 1), 1500 + rgb_to_u(0, 0, 255) * 800 / 255, 0.5);
}

TEST(Sources, SilenceAndChain) {
    std::vector<std::unique_ptr<SampleSource>> list;
    // The lengths are 0, 5, -3 and 10, and the zero and negative sources give no samples.
    list.push_back(std::make_unique<SilenceSource>(0));
    list.push_back(std::make_unique<SilenceSource>(5));
    list.push_back(std::make_unique<SilenceSource>(-3));
    list.push_back(std::make_unique<SilenceSource>(10));
    ChainSource chain(std::move(list));
    std::vector<float> buffer(8, 1.0f);
    EXPECT_EQ(chain.fill(buffer).value(), 5u);  // not topped up from the next source
    // The next 8 samples come from the 10-sample source, past the -3 one, and the third call gets
    // its last 2.
    EXPECT_EQ(chain.fill(buffer).value(), 8u);
    EXPECT_EQ(chain.fill(buffer).value(), 2u);
    // Silence writes zeros over the buffer's 1.0 fill.
    EXPECT_EQ(buffer[0], 0.0f);
    // Once drained, the chain keeps returning no value.
    EXPECT_FALSE(chain.fill(buffer).has_value());
    EXPECT_FALSE(chain.fill(buffer).has_value());
}
