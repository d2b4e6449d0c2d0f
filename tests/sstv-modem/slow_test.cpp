// Full-mode SSTV round trips and long CW runs: the slow suite.

#include <gtest/gtest.h>

#include "cw_support.hpp"
#include "support.hpp"

using namespace corvane::sstv;
using sstv_test::receive;

namespace {

constexpr std::uint32_t kRate = 12000;

std::vector<float> sound_of(const SstvMode& mode, double rate = kRate) {
    auto audio = sstv_test::encode(mode, sstv_test::test_picture(mode.width, mode.height), rate);
    std::vector<float> pad(static_cast<std::size_t>(rate), 0.0f);
    audio.insert(audio.begin(), pad.begin(), pad.end());
    audio.insert(audio.end(), pad.begin(), pad.end());
    return audio;
}

void expect_clean_picture(const SstvMode& mode, const sstv_test::Outcome& out, double min_psnr,
                          const std::string& what) {
    ASSERT_EQ(out.finished.size(), 1u) << what;
    const Picture& p = out.finished[0];
    EXPECT_EQ(p.mode->name, mode.name) << what;
    EXPECT_TRUE(p.from_vis) << what;
    EXPECT_EQ(p.state, PictureState::complete) << what;
    EXPECT_EQ(p.syncs_found, static_cast<std::uint64_t>(mode.scans())) << what;
    EXPECT_EQ(p.lines_done, static_cast<std::uint64_t>(mode.height)) << what;
    EXPECT_GE(sstv_test::psnr(p.pixels, sstv_test::test_picture(mode.width, mode.height)), min_psnr)
        << what;
}

}  // namespace

TEST(SstvRoundTrip, MainModesAtThreeNoiseLevels) {
    // Thresholds: the first measured PSNR minus 3 dB (SNR in a 2500 Hz band).
    struct Case {
        const char* mode;
        double clean, snr20, snr10;
    };
    const Case cases[] = {
        {"Martin M1", 32.9, 29.5, 22.0},
        {"Scottie S1", 30.4, 28.0, 21.3},
        {"Robot 36", 26.0, 20.5, 12.7},
        {"PD 120", 28.6, 21.0, 12.6},
    };
    const auto modes = sstv_test::fixture_modes();
    for (const Case& c : cases) {
        const auto mode = sstv_test::fixture_mode(c.mode);
        const auto clean = sound_of(mode);
        expect_clean_picture(mode, receive(modes, clean, kRate), c.clean, c.mode);
        for (auto [snr, threshold] : {std::pair{20.0, c.snr20}, std::pair{10.0, c.snr10}}) {
            auto noisy = clean;
            sstv_test::add_noise(noisy, kRate, snr);
            expect_clean_picture(mode, receive(modes, noisy, kRate), threshold,
                                 std::string(c.mode) + " at " + std::to_string(snr) + " dB");
        }
    }
}

TEST(SstvRoundTrip, OtherModesClean) {
    const auto modes = sstv_test::fixture_modes();
    for (const char* name : {"Martin M2", "Scottie S2", "Scottie DX", "Robot 72", "PD 50", "PD 90",
                             "PD 160", "PD 180", "PD 240", "PD 290"}) {
        const auto mode = sstv_test::fixture_mode(name);
        expect_clean_picture(mode, receive(modes, sound_of(mode), kRate), 24, name);
    }
}

TEST(SstvRoundTrip, EdgeColumnsKeepTheirPicture) {
    // Light bands down both edges of a dark picture: the edge columns lie next
    // to porch, separator or sync tones, or to another colour's pixels, and
    // used to come out pulled towards them (the last column 10-25 dB below the
    // picture). They must now be read about as well as the columns beside them.
    // 48 kHz, as sound cards run.
    const std::uint32_t rate = 48000;
    const auto modes = sstv_test::fixture_modes();
    for (const char* name :
         {"Martin M1", "Martin M2", "Scottie S1", "Scottie S2", "Scottie DX", "Robot 36",
          "Robot 72", "PD 50", "PD 90", "PD 120", "PD 160", "PD 180", "PD 240", "PD 290"}) {
        const auto mode = sstv_test::fixture_mode(name);
        const std::int64_t w = mode.width;
        std::vector<std::uint32_t> picture(static_cast<std::size_t>(w * mode.height));
        for (std::size_t i = 0; i < picture.size(); ++i) {
            const std::int64_t x = static_cast<std::int64_t>(i) % w;
            picture[i] = x < 8 || x >= w - 8 ? 0xFFE0E0E0u : 0xFF202020u;
        }
        auto audio = sstv_test::encode_with_silence(mode, picture, rate);
        const auto out = receive(modes, audio, rate);
        ASSERT_EQ(out.finished.size(), 1u) << name;
        const auto& got = out.finished[0].pixels;
        const double overall = sstv_test::psnr(got, picture);
        EXPECT_GE(overall, 30) << name;
        // Next to its band's inner column, or to the picture as a whole where
        // that column is read without a fault.
        for (auto [x, inner] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {w - 1, w - 2}}) {
            const double neighbour = sstv_test::column_psnr(got, picture, w, inner);
            EXPECT_GE(sstv_test::column_psnr(got, picture, w, x), std::min(neighbour, overall) - 7)
                << name << ", column " << x;
        }
    }
}

// In noise the mending of edge pixels and the fine placing of scans by the
// sync's end once made the edge columns worse than a plain reading (the first
// column bright, PD's last dark): from 10 dB SNR down they must be read as
// plainly as before, and at 20 dB no worse. The figures are the plain
// reading's (first/last column PSNR pooled over three noise draws), rounded
// down.
TEST(SstvRoundTrip, EdgeColumnsInNoiseNoWorseThanThePlainReading) {
    struct Case {
        const char* mode;
        double snr;
        double first, last;
    };
    const Case cases[] = {
        {"Martin M1", 20, 23.9, 14.2},  {"Martin M1", 10, 20.2, 12.9},
        {"Martin M1", 5, 16.4, 10.6},   {"Scottie S1", 20, 27.8, 11.5},
        {"Scottie S1", 10, 21.3, 10.3}, {"Scottie S1", 5, 17.0, 6.9},
        {"Robot 36", 20, 20.9, 10.8},   {"Robot 36", 10, 15.0, 8.6},
        {"Robot 36", 5, 11.2, 4.1},     {"PD 120", 20, 20.4, 8.5},
        {"PD 120", 10, 15.6, 5.9},      {"PD 120", 5, 11.4, 3.4},
    };
    const auto modes = sstv_test::fixture_modes();
    auto db = [](double se, double n) { return 10 * std::log10(255.0 * 255.0 * 3 * n / se); };
    for (const Case& c : cases) {
        const auto mode = sstv_test::fixture_mode(c.mode);
        const auto picture = sstv_test::test_picture(mode.width, mode.height);
        const auto clean = sound_of(mode);
        const auto w = static_cast<std::size_t>(mode.width);
        double first = 0, last = 0, n = 0;
        for (unsigned seed : {1u, 2u, 3u}) {
            auto audio = clean;
            sstv_test::add_seeded_noise(audio, kRate, c.snr, seed);
            const auto out = receive(modes, audio, kRate);
            ASSERT_EQ(out.finished.size(), 1u) << c.mode << " at " << c.snr << " dB";
            const auto& got = out.finished[0].pixels;
            for (std::size_t i = 0; i < got.size(); i += w) {
                for (int s = 0; s < 24; s += 8) {
                    const double d0 = static_cast<double>((got[i] >> s) & 0xFF) -
                                      static_cast<double>((picture[i] >> s) & 0xFF);
                    const double d1 = static_cast<double>((got[i + w - 1] >> s) & 0xFF) -
                                      static_cast<double>((picture[i + w - 1] >> s) & 0xFF);
                    first += d0 * d0;
                    last += d1 * d1;
                }
            }
            n += static_cast<double>(mode.height);
        }
        EXPECT_GE(db(first, n), c.first) << c.mode << " at " << c.snr << " dB, first column";
        EXPECT_GE(db(last, n), c.last) << c.mode << " at " << c.snr << " dB, last column";
    }
}

// In noise, scans must be placed where the same sound places them clean, on
// the mean over the picture: a steady offset puts tone or sync sound into the
// edge pixels of every row. A long porch after the sync once drew the pulses
// late (PD modes, by up to 0.2 ms at 10 dB: the last column dark), a short one
// left the sync's end measured early (Martin modes, by about 0.1 ms: the first
// column dark). Two fixed noise draws each; the bound is about half the offset
// once seen.
TEST(SstvRoundTrip, ScansArePlacedInNoiseAsClean) {
    const auto modes = sstv_test::fixture_modes();
    for (const char* name :
         {"Martin M1", "Martin M2", "Scottie S1", "Robot 36", "PD 50", "PD 90"}) {
        const auto mode = sstv_test::fixture_mode(name);
        const auto clean = sound_of(mode);
        const auto reference = receive(modes, clean, kRate);
        ASSERT_EQ(reference.finished.size(), 1u) << name;
        const auto& at = reference.finished[0].scan_positions;
        for (unsigned seed : {1u, 2u}) {
            auto audio = clean;
            sstv_test::add_seeded_noise(audio, kRate, 10, seed);
            const auto out = receive(modes, audio, kRate);
            const std::string what = std::string(name) + ", seed " + std::to_string(seed);
            ASSERT_EQ(out.finished.size(), 1u) << what;
            const auto& got = out.finished[0].scan_positions;
            // Over the scans whose pulse both found within 1 ms of each other
            // (positions count track samples; 1 ms is 12 of them at this rate).
            double sum = 0, n = 0;
            for (std::size_t k = 0; k < std::min(at.size(), got.size()); ++k) {
                const double d = got[k] - at[k];
                if (!(std::fabs(d) <= 12)) continue;
                sum += d;
                n += 1;
            }
            ASSERT_GT(n, static_cast<double>(at.size()) / 2) << what;
            EXPECT_LT(std::fabs(sum / n), 0.6)
                << what << ": scans placed off by " << sum / n << " samples on the mean";
        }
    }
}

// A dark picture in a 1 px white frame, as pictures are often sent, in noise:
// the frame's side columns lie right next to the scan's edges. Edge pixels
// once took the median of the pixels beyond the edge's smear in noise, and the
// frame's side columns read as dark as the picture (a mean luma of about 35).
// They must keep about the luma that a plain or steady-track reading gave, and
// the picture as a whole its PSNR. One fixed noise draw each; the figures are
// the first measured less a margin.
TEST(SstvRoundTrip, FramedPictureKeepsItsSideColumnsInNoise) {
    struct Case {
        const char* mode;
        double snr;
        double luma;  // the least mean luma of the left and the right column
        double psnr;
    };
    const Case cases[] = {
        {"Martin M1", 20, 190, 31.5},  {"Martin M1", 10, 150, 24.8},  {"Martin M2", 20, 125, 26.2},
        {"Martin M2", 10, 65, 20.3},   {"Scottie S1", 20, 190, 31.3}, {"Scottie S1", 10, 165, 24.8},
        {"Scottie DX", 20, 220, 38.5}, {"Scottie DX", 10, 210, 31.0}, {"Robot 36", 20, 145, 23.6},
        {"Robot 36", 10, 105, 16.0},   {"Robot 72", 20, 190, 25.7},   {"Robot 72", 10, 170, 17.7},
    };
    const auto modes = sstv_test::fixture_modes();
    auto luma = [](std::uint32_t p) {
        return 0.299 * ((p >> 16) & 0xFF) + 0.587 * ((p >> 8) & 0xFF) + 0.114 * (p & 0xFF);
    };
    for (const Case& c : cases) {
        const auto mode = sstv_test::fixture_mode(c.mode);
        const auto picture = sstv_test::framed_picture(mode.width, mode.height);
        auto audio = sstv_test::encode(mode, picture, kRate);
        audio.insert(audio.begin(), kRate, 0.0f);
        audio.insert(audio.end(), kRate, 0.0f);
        sstv_test::add_seeded_noise(audio, kRate, c.snr, 1);
        const auto out = receive(modes, audio, kRate);
        const std::string what = std::string(c.mode) + " at " + std::to_string(c.snr) + " dB";
        ASSERT_EQ(out.finished.size(), 1u) << what;
        const auto& got = out.finished[0].pixels;
        const auto w = static_cast<std::size_t>(mode.width);
        double left = 0, right = 0, rows = 0;
        for (std::size_t y = 1; y + 1 < static_cast<std::size_t>(mode.height); ++y) {
            left += luma(got[y * w]);
            right += luma(got[y * w + w - 1]);
            rows += 1;
        }
        EXPECT_GE(left / rows, c.luma) << what << ", left column";
        EXPECT_GE(right / rows, c.luma) << what << ", right column";
        EXPECT_GE(sstv_test::psnr(got, picture), c.psnr) << what;
    }
}

TEST(SstvRoundTrip, ClockErrorIsStraightenedUpToTheLimit) {
    const auto modes = sstv_test::fixture_modes();
    const auto mode = sstv_test::fixture_mode("Scottie S1");
    const auto clean = sound_of(mode);
    auto slow = receive(modes, sstv_test::stretch(clean, 1.004), kRate);
    ASSERT_EQ(slow.finished.size(), 1u);
    EXPECT_NEAR(slow.finished[0].slant_ppm, 4000, 100);
    EXPECT_EQ(slow.finished[0].syncs_found, 256u);
    EXPECT_GE(sstv_test::psnr(slow.finished[0].pixels, sstv_test::test_picture(320, 256)), 29.0);
    // 0.6 % is beyond the fit: the clock stays nominal and the syncs drift out.
    auto refused = receive(modes, sstv_test::stretch(clean, 1.006), kRate);
    ASSERT_EQ(refused.finished.size(), 1u);
    EXPECT_EQ(refused.finished[0].slant_ppm, 0);
    EXPECT_EQ(refused.finished[0].state, PictureState::signal_lost);
}

TEST(SstvRoundTrip, MistuneUpTo200Hz) {
    const auto modes = sstv_test::fixture_modes();
    const auto mode = sstv_test::fixture_mode("Robot 36");
    const auto clean = sound_of(mode);
    auto high = receive(modes, sstv_test::shift(clean, kRate, 200), kRate);
    expect_clean_picture(mode, high, 25, "+200 Hz");
    ASSERT_EQ(high.finished.size(), 1u);
    EXPECT_NEAR(high.finished[0].mistune_hz, 200, 5);
    auto too_far = receive(modes, sstv_test::shift(clean, kRate, 300), kRate);
    EXPECT_TRUE(too_far.finished.empty());
}

TEST(SstvRoundTrip, InterruptedHalfwayAndBlockSizes) {
    const auto modes = sstv_test::fixture_modes();
    const auto mode = sstv_test::fixture_mode("Martin M1");
    auto audio = sound_of(mode);
    audio.resize(kRate + static_cast<std::size_t>((910 + 128.5 * mode.scan_ms) * 12));
    auto cut = receive(modes, audio, kRate);
    ASSERT_EQ(cut.finished.size(), 1u);
    EXPECT_EQ(cut.finished[0].state, PictureState::interrupted);
    EXPECT_NEAR(static_cast<double>(cut.finished[0].lines_done), 128, 2);

    const auto robot = sstv_test::fixture_mode("Robot 36");
    const auto sound = sound_of(robot);
    const auto reference = receive(modes, sound, kRate, 4096);
    ASSERT_EQ(reference.finished.size(), 1u);
    for (std::size_t block : {1u, 1000u}) {
        auto out = receive(modes, sound, kRate, block);
        ASSERT_EQ(out.finished.size(), 1u);
        EXPECT_EQ(out.finished[0].pixels, reference.finished[0].pixels) << block;
    }
}

TEST(CwLong, TenMinutesOfNoiseGiveNoText) {
    const std::size_t n = 8000 * 600;
    const auto noise = sstv_test::sox_noise(n, 8000, 0);
    corvane::cw::CwDecoder decoder(8000, 300, 2500);
    decoder.process(noise);
    EXPECT_EQ(decoder.finish_text(), "");
}

// A minute of broadband noise after a quiet second, then quiet: no Morse.
TEST(CwLong, MinuteLongNoiseBurstsGiveNoText) {
    unsigned seed = 100;
    for (double level : {0.01, 0.1, 0.3}) {
        for (int draw = 0; draw < 2; ++draw) {
            std::vector<float> audio(8000, 0.0f);
            const auto noise = sstv_test::white_noise(8000 * 60, level, ++seed);
            audio.insert(audio.end(), noise.begin(), noise.end());
            audio.insert(audio.end(), 8000 * 45, 0.0f);
            EXPECT_EQ(cw_test::decode(audio, 8000), "") << level << ", seed " << seed;
        }
    }
}

TEST(CwLong, Ebook2cwAcrossSpeeds) {
    const std::string text = "CQ CQ DE DL1ABC DL1ABC PSE K";
    for (int wpm : {10, 18, 25, 35, 40}) {
        for (int rate : {8000, 44100}) {
            const auto audio = cw_test::ebook2cw(text, wpm, 550 + 15 * wpm, rate);
            const std::string got = cw_test::decode(audio, rate);
            // The character being keyed when the pitch locks may be misread
            // (35 WPM at 8 kHz reads the first C as TT); the rest must be exact.
            EXPECT_LE(cw_test::cer(text, got), 0.12) << wpm << " WPM at " << rate << ": " << got;
            EXPECT_NE(got.find("DE DL1ABC DL1ABC PSE K"), std::string::npos) << got;
        }
    }
}
