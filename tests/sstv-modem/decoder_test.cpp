#include <gtest/gtest.h>

#include <cmath>

#include "support.hpp"

using namespace corvane::sstv;
using sstv_test::receive;

namespace {

// A store holding a given frequency track (no baseband), at 12 samples per ms.
FrequencyStore store_of(const std::vector<float>& hz) {
    FrequencyStore store;
    std::vector<FmOutput> out;
    for (float f : hz)
        out.push_back({f, 0, 0});
    store.append(out);
    return store;
}

Picture picture_for(const SstvMode& mode, double spm) {
    Picture p;
    p.mode = std::make_shared<const SstvMode>(mode);
    p.pixels.assign(mode.width * mode.height, 0xFF000000u);
    for (auto& l : p.lines)
        l.resize(mode.height);
    p.nominal_scan = mode.scan_ms * spm;
    p.slope = p.nominal_scan;
    p.intercept = 0;
    return p;
}

SstvMode parse_one(const std::string& json) {
    return parse_mode_tables("[" + json + "]").value()[0];
}

std::vector<float> with_silence(std::vector<float> audio, double rate, double seconds = 1) {
    std::vector<float> pad(static_cast<std::size_t>(rate * seconds), 0.0f);
    audio.insert(audio.begin(), pad.begin(), pad.end());
    audio.insert(audio.end(), pad.begin(), pad.end());
    return audio;
}

// The pictures received from `picture` sent in `mode` at 12 kHz, one per noise
// draw at `snr_db`; a draw that gives other than one picture fails the test.
std::vector<std::vector<std::uint32_t>> received_in_noise(const SstvMode& mode,
                                                          const std::vector<std::uint32_t>& picture,
                                                          double snr_db,
                                                          std::initializer_list<unsigned> seeds) {
    const std::uint32_t rate = 12000;
    const auto clean = with_silence(sstv_test::encode(mode, picture, rate), rate);
    std::vector<std::vector<std::uint32_t>> got;
    for (unsigned seed : seeds) {
        auto audio = clean;
        sstv_test::add_seeded_noise(audio, rate, snr_db, seed);
        auto out = receive({mode}, audio, rate);
        if (out.finished.size() != 1) {
            ADD_FAILURE() << mode.name << ", seed " << seed << ": " << out.finished.size()
                          << " pictures";
            return {};
        }
        got.push_back(std::move(out.finished[0].pixels));
    }
    return got;
}

// The sound of `whole` (as encode_with_silence makes it: a second of silence,
// the VIS code of 910 ms, the lead-in, the scans) cut after scan `last_scan`,
// then 12 s of white noise at `tail_rms` (0: silence).
std::vector<float> cut_after_scan(const std::vector<float>& whole, const SstvMode& mode,
                                  std::int64_t last_scan, std::uint32_t rate, double tail_rms) {
    const double end_ms =
        1000 + 910 + mode.lead_in_ms + static_cast<double>(last_scan + 1) * mode.scan_ms;
    std::vector<float> cut(whole.begin(),
                           whole.begin() + static_cast<std::ptrdiff_t>(end_ms * rate / 1000));
    const std::size_t tail = 12 * rate;
    if (tail_rms > 0) {
        const auto noise = sstv_test::white_noise(tail, tail_rms, 7);
        cut.insert(cut.end(), noise.begin(), noise.end());
    } else {
        cut.insert(cut.end(), tail, 0.0f);
    }
    return cut;
}

// The mean error per colour of column x of `got` against `sent`, rows
// `margin` to height - 1 - margin.
double column_error(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& sent,
                    std::int64_t width, std::int64_t x, std::int64_t margin) {
    const auto height = static_cast<std::int64_t>(sent.size()) / width;
    double error = 0, n = 0;
    for (std::int64_t y = margin; y < height - margin; ++y) {
        for (int s = 0; s < 24; s += 8) {
            error += std::fabs(static_cast<double>((got[y * width + x] >> s) & 0xFF) -
                               static_cast<double>((sent[y * width + x] >> s) & 0xFF));
            n += 1;
        }
    }
    return error / n;
}

}  // namespace

TEST(DecodeScan, ToneScaleAndMedian) {
    const SstvMode mode = parse_one(
        "{\"name\": \"G\", \"vis\": 1, \"width\": 320, \"height\": 16, \"linesPerScan\": 1,"
        " \"colour\": \"rgb\", \"layouts\": [[[\"sync\", 10], [\"pixels\", 88, \"R\"],"
        " [\"pixels\", 88, \"G\"], [\"pixels\", 88, \"B\"]]]}");
    const double spm = 12;
    std::vector<float> track(static_cast<std::size_t>(mode.scan_ms * spm * 2), 1200.0f);
    for (std::size_t i = 120; i < 120 + 88 * 12; ++i)
        track[i] = 1500;  // R black
    for (std::size_t i = 1176; i < 1176 + 88 * 12; ++i)
        track[i] = 2400;  // G over range
    for (std::size_t i = 2232; i < 2232 + 88 * 12; ++i)
        track[i] = 1900;  // B mid grey
    // A one-pixel spike inside R.
    const std::size_t spike = 120 + static_cast<std::size_t>(100 * 88.0 / 320 * 12);
    for (std::size_t i = spike; i < spike + 3; ++i)
        track[i] = 2300;
    FrequencyStore store = store_of(track);
    Picture p = picture_for(mode, spm);
    std::vector<float> scratch;
    decode_scan(store, spm, p, 0, scratch);
    const auto& r = p.lines[0][0];
    const auto& g = p.lines[1][0];
    const auto& b = p.lines[2][0];
    ASSERT_EQ(r.size(), 320u);
    EXPECT_NEAR(r[50], 0, 1e-3);
    EXPECT_NEAR(r[100], 0, 1e-3);  // the spike is gone
    EXPECT_NEAR(g[50], 286.875, 1e-3);
    EXPECT_NEAR(b[50], 400 * 255 / 800.0, 1e-3);
    EXPECT_EQ(p.pixels[50], 0xFF00FF80u);  // 127.5 rounds away from zero
    EXPECT_TRUE(p.lines[0][1].empty());
}

TEST(Decoder, EdgePixelsAreReadLikeTheRest) {
    // Short pixels (0.25 ms) next to porch, separator and sync tones and to
    // another colour's pixels, where the demodulator's smear reaches over
    // several of them. Light bands down both edges of a dark picture.
    struct Case {
        const char* what;
        const char* colour;
        int lines;
        const char* layout;
    };
    const Case cases[] = {
        {"short porches", "rgb", 1,
         "[\"sync\", 5], [\"tone\", 0.6, 1500], [\"pixels\", 8, \"G\"], [\"tone\", 0.6, 1500],"
         " [\"pixels\", 8, \"B\"], [\"tone\", 0.6, 1500], [\"pixels\", 8, \"R\"],"
         " [\"tone\", 0.6, 1500]"},
        {"sync after pixels", "rgb", 1,
         "[\"tone\", 1.5, 1500], [\"pixels\", 8, \"G\"], [\"tone\", 1.5, 1500],"
         " [\"pixels\", 8, \"B\"], [\"sync\", 9], [\"tone\", 1.5, 1500], [\"pixels\", 8, \"R\"]"},
        {"colours back to back", "yuv", 2,
         "[\"sync\", 20], [\"tone\", 2, 1500], [\"pixels\", 8, \"Y\"], [\"pixels\", 8, \"V\"],"
         " [\"pixels\", 8, \"U\"], [\"pixels\", 8, \"Y2\"]"},
    };
    const std::uint32_t rate = 48000;
    for (const Case& c : cases) {
        const SstvMode mode =
            parse_one(std::string("{\"name\": \"E\", \"vis\": 9, \"width\": 32, \"height\": 16,") +
                      " \"linesPerScan\": " + std::to_string(c.lines) + ", \"colour\": \"" +
                      c.colour + "\", \"layouts\": [[" + c.layout + "]]}");
        std::vector<std::uint32_t> picture(32 * 16);
        for (std::size_t i = 0; i < picture.size(); ++i) {
            picture[i] = i % 32 < 4 || i % 32 >= 28 ? 0xFFE0E0E0u : 0xFF202020u;
        }
        const auto out =
            receive({mode}, with_silence(sstv_test::encode(mode, picture, rate), rate), rate);
        ASSERT_EQ(out.finished.size(), 1u) << c.what;
        const auto& got = out.finished[0].pixels;
        // The bands' inner edges blur as any edge inside a picture does; the
        // picture's own edge columns must come out close to the band beside them.
        for (auto [x, inner] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {31, 30}}) {
            const double edge = sstv_test::column_psnr(got, picture, 32, x);
            EXPECT_GE(edge, 24) << c.what << ", column " << x;
            EXPECT_GE(edge, sstv_test::column_psnr(got, picture, 32, inner) - 12)
                << c.what << ", column " << x;
        }
    }
}

TEST(DecodeScan, OverrangeClampsAndYuvRowsComposeInPairs) {
    // One line per scan, chroma on alternate scans picked by the measured tone.
    const SstvMode mode = parse_one(
        "{\"name\": \"Y\", \"vis\": 1, \"width\": 16, \"height\": 16, \"linesPerScan\": 1,"
        " \"colour\": \"yuv\", \"layouts\": ["
        " [[\"sync\", 5], [\"pixels\", 16, \"Y\"], [\"tone\", 2, 1500], [\"pixels\", 16, \"V\"]],"
        " [[\"sync\", 5], [\"pixels\", 16, \"Y\"], [\"tone\", 2, 2300], [\"pixels\", 16, "
        "\"U\"]]]}");
    const double spm = 12;
    const std::size_t scan = 39 * 12;
    std::vector<float> track(scan * 3, 1200.0f);
    auto fill = [&](std::size_t from, std::size_t ms, float hz) {
        for (std::size_t i = from; i < from + ms * 12; ++i)
            track[i] = hz;
    };
    // Scan 0 (carries V) is read as scan 1's layout when its tone says so: give it 2300.
    fill(60, 16, 1900);  // Y = 127.5
    fill(252, 2, 1500);
    fill(276, 16, 1900);  // V = 127.5
    fill(scan + 60, 16, 1550.196f);
    fill(scan + 252, 2, 2300);
    fill(scan + 276, 16, 2300);  // U = 255
    FrequencyStore store = store_of(track);
    Picture p = picture_for(mode, spm);
    std::vector<float> scratch;
    decode_scan(store, spm, p, 0, scratch);
    EXPECT_NEAR(p.lines[3][0][8], 127.5, 1e-2);
    EXPECT_FALSE(p.lines[4 + 2][0].empty());  // V of row 0
    EXPECT_TRUE(p.lines[5][0].empty());
    const std::uint32_t before = p.pixels[8];
    EXPECT_EQ((before >> 8) & 0xFF, 130u);  // neutral U until row 1 arrives
    decode_scan(store, spm, p, 1, scratch);
    EXPECT_FALSE(p.lines[5][1].empty());  // U of row 1
    // Row 0 is composed again with U 255 from row 1: green (e - 100.291 * 127 + 104) / 256.
    EXPECT_EQ((p.pixels[8] >> 8) & 0xFF, 80u);
    EXPECT_EQ(p.pixels[8] & 0xFF, 0xFFu);
    // Row 1: Y 16 with U 255: blue = (516.411 * 127 / 256) rounded = 256 -> 255; red = 0.
    EXPECT_EQ((p.pixels[16 + 8] >> 16) & 0xFF, 0u);
    EXPECT_EQ(p.pixels[16 + 8] & 0xFF, 0xFFu);
    // Rows never read stay opaque black.
    EXPECT_EQ(p.pixels[5 * 16], 0xFF000000u);
}

TEST(Decoder, TinyRoundTripFromVis) {
    const auto modes = sstv_test::fixture_modes();
    const auto mode = sstv_test::fixture_mode("Tiny");
    const auto picture = sstv_test::test_picture(16, 16);
    const auto audio = with_silence(sstv_test::encode(mode, picture, 12000), 12000);
    auto out = receive(modes, audio, 12000);
    ASSERT_EQ(out.finished.size(), 1u);
    const Picture& p = out.finished[0];
    EXPECT_EQ(p.mode->name, "Tiny");
    EXPECT_TRUE(p.from_vis);
    EXPECT_EQ(p.state, PictureState::complete);
    EXPECT_EQ(p.syncs_found, 16u);
    EXPECT_EQ(p.lines_done, 16u);
    EXPECT_NEAR(p.mistune_hz, 0, 5);
    EXPECT_GT(sstv_test::psnr(p.pixels, picture), 25.0);
    EXPECT_EQ(out.announced, 1);
    EXPECT_EQ(out.progress, 16);
    EXPECT_GE(p.ms_after_end, 0);
}

TEST(Decoder, BlockSizesGiveIdenticalPictures) {
    const auto modes = sstv_test::fixture_modes();
    const auto mode = sstv_test::fixture_mode("Tiny PD");
    const auto audio =
        with_silence(sstv_test::encode(mode, sstv_test::test_picture(16, 16), 48000), 48000);
    auto reference = receive(modes, audio, 48000, 4096);
    ASSERT_EQ(reference.finished.size(), 1u);
    for (std::size_t block : {1u, 1000u}) {
        auto out = receive(modes, audio, 48000, block);
        ASSERT_EQ(out.finished.size(), 1u) << block;
        EXPECT_EQ(out.finished[0].pixels, reference.finished[0].pixels) << block;
        EXPECT_EQ(out.finished[0].slant_ppm, reference.finished[0].slant_ppm) << block;
    }
}

TEST(Decoder, UnknownCodeIsNotAcceptedAndLockedModeReplacesIt) {
    auto modes = sstv_test::fixture_modes();
    auto mode = sstv_test::fixture_mode("Tiny");
    mode.vis = 3;  // a code no mode of the fixture has
    const auto audio =
        with_silence(sstv_test::encode(mode, sstv_test::test_picture(16, 16), 12000), 12000);
    // Without a lock the picture is still found from its sync chain, not from VIS.
    auto out = receive(modes, audio, 12000);
    ASSERT_EQ(out.finished.size(), 1u);
    EXPECT_FALSE(out.finished[0].from_vis);

    // A recognised code with a locked mode: the locked mode is used.
    auto tiny = sstv_test::fixture_mode("Tiny");
    const auto tiny_audio =
        with_silence(sstv_test::encode(tiny, sstv_test::test_picture(16, 16), 12000), 12000);
    FmDemodulator demod(12000);
    std::vector<Picture> done;
    PictureHooks hooks;
    hooks.finish = [&](Picture& p) { done.push_back(std::move(p)); };
    Decoder decoder(modes, demod.out_rate(), hooks);
    auto locked = sstv_test::fixture_mode("Tiny");
    locked.name = "Locked";
    decoder.set_locked(locked);
    std::vector<FmOutput> fm;
    demod.process(tiny_audio, fm);
    decoder.append(fm);
    decoder.step();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].mode->name, "Locked");
    EXPECT_TRUE(done[0].from_vis);
}

TEST(Decoder, SyncChainStartsAPictureWithoutVis) {
    const auto modes = sstv_test::fixture_modes();
    const auto mode = sstv_test::fixture_mode("Tiny");
    const auto picture = sstv_test::test_picture(16, 16);
    auto audio = sstv_test::encode(mode, picture, 12000);
    audio.erase(audio.begin(), audio.begin() + 10920);  // no header
    audio = with_silence(audio, 12000, 4);
    auto out = receive(modes, audio, 12000, 4096, false);
    ASSERT_EQ(out.finished.size(), 1u);
    const Picture& p = out.finished[0];
    EXPECT_FALSE(p.from_vis);
    EXPECT_EQ(p.state, PictureState::complete);
    EXPECT_EQ(out.announced, 1);
    EXPECT_GE(p.lines_done, 15u);
    // Rows found from the chain decode like the rest.
    double se = 0;
    for (std::size_t i = 0; i < 16 * 15; ++i) {
        const double d =
            static_cast<double>((p.pixels[i] >> 16) & 0xFF) - ((picture[i] >> 16) & 0xFF);
        se += d * d;
    }
    EXPECT_LT(se / (16 * 15), 200);
}

TEST(Decoder, InterruptedPictureKeepsScansUpToTheLastConfirmedSync) {
    const auto modes = sstv_test::fixture_modes();
    const auto mode = sstv_test::fixture_mode("Tiny");
    auto audio = sstv_test::encode(mode, sstv_test::test_picture(16, 16), 12000);
    audio.resize(10920 + static_cast<std::size_t>(8.5 * 54 * 12));  // halfway through scan 8
    audio.insert(audio.begin(), 12000, 0.0f);
    auto out = receive(modes, audio, 12000, 4096, true);
    ASSERT_EQ(out.finished.size(), 1u);
    const Picture& p = out.finished[0];
    EXPECT_EQ(p.state, PictureState::interrupted);
    EXPECT_EQ(p.ms_after_end, 0);
    EXPECT_LE(p.lines_done, 9u);
    EXPECT_GE(p.lines_done, 6u);
    for (std::size_t i = p.lines_done * 16; i < p.pixels.size(); ++i) {
        ASSERT_EQ(p.pixels[i], 0xFF000000u);
    }
}

TEST(Decoder, SilenceAndNoiseGiveNoPicture) {
    const auto modes = sstv_test::fixture_modes();
    std::vector<float> audio(12000 * 20, 0.0f);
    const auto noise = sstv_test::sox_noise(audio.size(), 12000, 0);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = noise[i];
    auto out = receive(modes, audio, 12000);
    EXPECT_EQ(out.finished.size(), 0u);
    EXPECT_EQ(out.announced, 0);
}

TEST(Decoder, ClockErrorAndMistuneOnTheTinyMode) {
    // 0.4 % is straightened by the slant fit; 0.6 % is beyond it and the clock
    // stays nominal. 200 Hz of mistune is corrected, 300 Hz is not recognised.
    struct Case {
        double clock;
        double shift_hz;
        bool found;
        double slant_ppm;
        double min_psnr;
    };
    const Case cases[] = {
        {1.004, 0, true, 4000, 24}, {0.996, 0, true, -4000, 24}, {1.006, 0, true, 0, 0},
        {1, 200, true, 0, 24},      {1, -200, true, 0, 24},      {1, 300, false, 0, 0},
    };
    const auto modes = sstv_test::fixture_modes();
    const auto mode = sstv_test::fixture_mode("Tiny");
    const auto picture = sstv_test::test_picture(16, 16);
    const auto clean = with_silence(sstv_test::encode(mode, picture, 12000), 12000);
    for (const Case& c : cases) {
        auto audio = sstv_test::stretch(clean, c.clock);
        if (c.shift_hz != 0) audio = sstv_test::shift(audio, 12000, c.shift_hz);
        auto out = receive(modes, audio, 12000);
        ASSERT_EQ(out.finished.size(), c.found ? 1u : 0u) << c.clock << " " << c.shift_hz;
        if (!c.found) continue;
        const Picture& p = out.finished[0];
        EXPECT_NEAR(p.slant_ppm, c.slant_ppm, 300) << c.clock;
        if (c.shift_hz != 0) {
            EXPECT_NEAR(p.mistune_hz, c.shift_hz, 10);
        }
        EXPECT_GE(sstv_test::psnr(p.pixels, picture), c.min_psnr) << c.clock << " " << c.shift_hz;
    }
}

TEST(Decoder, LongSearchTrimsTheStoreAndStillDecodes) {
    // 40 s of noise before the picture: the store is trimmed and re-based many
    // times while searching, and the picture after it reads as well as ever.
    const auto modes = sstv_test::fixture_modes();
    const auto mode = sstv_test::fixture_mode("Tiny");
    const auto picture = sstv_test::test_picture(16, 16);
    auto audio = sstv_test::sox_noise(12000 * 40, 12000, 10);
    const auto sound = with_silence(sstv_test::encode(mode, picture, 12000), 12000);
    audio.insert(audio.end(), sound.begin(), sound.end());

    FmDemodulator demod(12000);
    std::vector<Picture> done;
    PictureHooks hooks;
    hooks.finish = [&](Picture& p) { done.push_back(std::move(p)); };
    Decoder decoder(modes, demod.out_rate(), hooks);
    std::vector<FmOutput> out;
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < audio.size(); i += 4096) {
        out.clear();
        demod.process(std::span(audio).subspan(i, std::min<std::size_t>(4096, audio.size() - i)),
                      out);
        decoder.append(out);
        decoder.step();
        if (i < 12000 * 40) most = std::max(most, decoder.store().count());
    }
    EXPECT_GT(decoder.store().base(), 12000u * 30);
    EXPECT_LT(most, 70000u);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].from_vis);
    EXPECT_GT(sstv_test::psnr(done[0].pixels, picture), 25.0);
}

// The track inside a sync pulse tells how noisy a scan is: steady, the pixels
// next to an edge are mended; noisy (from about 25 dB SNR down, sooner than the
// edges measured for placing scans give way), an edge pixel is still read from
// its own sound, and only a reading within the noise of the pixels beyond the
// edge's smear is smoothed towards them. A track without the demodulator's
// smear shows which reading a scan got: mending a smear it does not have lifts
// the first pixel far beyond any noise, and that reading is kept.
TEST(DecodeScan, NoisySyncGivesWayToTheGuardedReading) {
    const SstvMode mode = parse_one(
        "{\"name\": \"G\", \"vis\": 1, \"width\": 320, \"height\": 16, \"linesPerScan\": 1,"
        " \"colour\": \"rgb\", \"layouts\": [[[\"sync\", 10], [\"pixels\", 88, \"R\"],"
        " [\"pixels\", 88, \"G\"], [\"pixels\", 88, \"B\"]]]}");
    const double spm = 12;
    struct Case {
        ScanReading reading;
        double swing_hz;  // the sync alternates this far either side of 1200 Hz
        bool mended;
    };
    const Case cases[] = {
        {ScanReading::chosen, 0, true},   {ScanReading::chosen, 15, true},
        {ScanReading::chosen, 40, true},  {ScanReading::chosen, 150, true},
        {ScanReading::trusted, 40, true}, {ScanReading::trusted, 150, false},
        {ScanReading::placed, 150, true}, {ScanReading::plain, 0, false},
    };
    for (const Case& c : cases) {
        // Three scans (the first is judged with the two after it): white R
        // right from the sync's end, grey G and B.
        const auto scan = static_cast<std::size_t>(mode.scan_ms * spm);
        std::vector<float> track(3 * scan, 1900.0f);
        for (std::size_t k = 0; k < 3; ++k) {
            for (std::size_t i = 0; i < 120; ++i)
                track[k * scan + i] = static_cast<float>(1200 + (i % 2 ? c.swing_hz : -c.swing_hz));
            for (std::size_t i = 120; i < 120 + 88 * 12; ++i)
                track[k * scan + i] = 2300;
        }
        // One stray pixel just inside the guard is not copied to the edge.
        track[120 + 88 * 12 - 12] = 1500;
        FrequencyStore store = store_of(track);
        Picture p = picture_for(mode, spm);
        p.reading = c.reading;
        std::vector<float> scratch;
        decode_scan(store, spm, p, 0, scratch);
        const auto& r = p.lines[0][0];
        const auto& g = p.lines[1][0];
        const std::string what = std::to_string(static_cast<int>(c.reading)) + " at " +
                                 std::to_string(c.swing_hz) + " Hz";
        EXPECT_NEAR(r[100], 255, 0.01) << what;
        EXPECT_NEAR(g[100], 127.5, 0.01) << what;
        if (c.mended) {
            EXPECT_GT(r[0], 258) << what;
        } else {
            EXPECT_NEAR(r[0], 255, 0.01) << what;
            EXPECT_NEAR(r[1], 255, 0.01) << what;
        }
        if (c.reading == ScanReading::chosen) {
            for (std::size_t x = 317; x < 320; ++x)
                EXPECT_GT(r[x], 250) << what << ", pixel " << x;
        }
    }
    const double start = 0;
    for (auto [swing, steady] : {std::pair<double, double>{0, 1}, {40, 1}, {65, 0.5}, {150, 0}}) {
        std::vector<float> track(240, 1200.0f);
        for (std::size_t i = 0; i < track.size(); ++i)
            track[i] = static_cast<float>(1200 + (i % 2 ? swing : -swing));
        EXPECT_NEAR(edge_trust(store_of(track), std::span<const double>(&start, 1), 120, spm),
                    steady, 0.01)
            << swing;
    }
}

// In noise a thin frame's edge pixel that reads low on one line is kept when it
// stood out on the lines above, where a bump on one line alone is smoothed
// away. The edge pixels once went by their own line only, and both read alike.
TEST(DecodeScan, EdgePixelStandingOutOnTheLinesAboveIsKept) {
    const SstvMode mode = parse_one(
        "{\"name\": \"G\", \"vis\": 1, \"width\": 320, \"height\": 16, \"linesPerScan\": 1,"
        " \"colour\": \"rgb\", \"layouts\": [[[\"sync\", 10], [\"pixels\", 88, \"R\"],"
        " [\"pixels\", 88, \"G\"], [\"pixels\", 88, \"B\"]]]}");
    const double spm = 12;
    const auto scan = static_cast<std::size_t>(mode.scan_ms * spm);
    const std::size_t read = 6;
    // The last line read, R's first pixel standing a little over a dark R
    // (the mending reads this unsmeared track's step high: 40 Hz under the
    // dark reads about 20 levels over it), after lines where it stood 250 Hz
    // over (a frame) or not at all.
    auto last_edge = [&](double above_hz) {
        std::vector<float> track((read + 3) * scan, 1500.0f);
        for (std::size_t k = 0; k < read + 3; ++k) {
            for (std::size_t i = 0; i < 120; ++i)
                track[k * scan + i] = static_cast<float>(1200 + (i % 2 ? 40 : -40));
            const double bump = k + 1 == read ? -40 : above_hz;
            for (std::size_t i = 120; i < 123; ++i)
                track[k * scan + i] = static_cast<float>(1500 + bump);
        }
        FrequencyStore store = store_of(track);
        Picture p = picture_for(mode, spm);
        std::vector<float> scratch;
        for (std::size_t k = 0; k < read; ++k)
            decode_scan(store, spm, p, k, scratch);
        return p.lines[0][read - 1][0];
    };
    const float framed = last_edge(250), alone = last_edge(0);
    EXPECT_GT(framed - alone, 8) << framed << " against " << alone;
}

// In noise the receiver's picture is as good as the better of the plain
// reading and the one placed by the sync's end, as a whole and in its edge
// columns; the earlier receiver, which went back to the plain reading from
// about 12 dB down, lost the placing's gain and left the last column dark.
// Scottie S1 cut to 32 lines, 12 dB SNR, three fixed noise draws; the figures
// are the better reading's (PSNR pooled over the draws) less a margin.
TEST(Decoder, NoisyPictureAsGoodAsTheBetterReading) {
    SstvMode mode = sstv_test::fixture_mode("Scottie S1");
    mode.height = 32;
    const std::uint32_t rate = 12000;
    const auto picture = sstv_test::test_picture(mode.width, mode.height);
    const auto clean = with_silence(sstv_test::encode(mode, picture, rate), rate);
    const ScanReading readings[] = {ScanReading::plain, ScanReading::placed, ScanReading::chosen};
    // Squared errors of the whole picture, the first and the last column.
    double se[3][3] = {};
    double rows = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
        auto audio = clean;
        sstv_test::add_seeded_noise(audio, rate, 12, seed);
        for (std::size_t r = 0; r < 3; ++r) {
            const auto out = receive({mode}, audio, rate, 4096, true, readings[r]);
            ASSERT_EQ(out.finished.size(), 1u) << seed;
            const auto& got = out.finished[0].pixels;
            const auto w = static_cast<std::size_t>(mode.width);
            for (std::size_t i = 0; i < got.size(); ++i) {
                for (int s = 0; s < 24; s += 8) {
                    const double d = static_cast<double>((got[i] >> s) & 0xFF) -
                                     static_cast<double>((picture[i] >> s) & 0xFF);
                    se[r][0] += d * d;
                    if (i % w == 0) se[r][1] += d * d;
                    if (i % w == w - 1) se[r][2] += d * d;
                }
            }
        }
        rows += static_cast<double>(mode.height);
    }
    const double counts[] = {rows * static_cast<double>(mode.width), rows, rows};
    auto db = [](double e, double n) { return 10 * std::log10(255.0 * 255.0 * 3 * n / e); };
    const char* names[] = {"whole picture", "first column", "last column"};
    const double least[] = {26.6, 22.5, 21.0};
    for (int f = 0; f < 3; ++f) {
        const double plain = db(se[0][f], counts[f]), placed = db(se[1][f], counts[f]);
        const double chosen = db(se[2][f], counts[f]);
        EXPECT_GE(chosen, std::max(plain, placed) - 0.1) << names[f];
        EXPECT_GE(chosen, least[f]) << names[f];
    }
}

// Scans are placed by the end of their sync pulses. Measured scan by scan in
// noise, that end leans: the noise takes more from the pulse than it gives to
// a porch smeared with bright pixels, and now and then a pulse is found a
// porch late. Alike on every scan, the lean once placed whole pictures off by
// up to two track samples at 10 dB (Martin early on the last scans, PD late on
// the first), and the side columns came out smeared with the tones beside them.
// Over two noise draws, scans must lie where the clean sound places them, at
// the first, middle and last scan.
TEST(Decoder, ScansArePlacedInNoiseWhereTheCleanSoundPlacesThem) {
    const std::uint32_t rate = 12000;
    for (const char* name : {"Martin M2", "PD 50"}) {
        const SstvMode mode = sstv_test::fixture_mode(name);
        const auto clean = with_silence(
            sstv_test::encode(mode, sstv_test::test_picture(mode.width, mode.height), rate), rate);
        const auto reference = receive({mode}, clean, rate);
        ASSERT_EQ(reference.finished.size(), 1u) << name;
        const Picture& at = reference.finished[0];
        const double last = static_cast<double>(mode.height / mode.lines_per_scan - 1);
        const double scans[] = {0, last / 2, last};
        double off[3] = {};
        for (unsigned seed : {1u, 2u}) {
            auto audio = clean;
            sstv_test::add_seeded_noise(audio, rate, 10, seed);
            const auto out = receive({mode}, audio, rate);
            ASSERT_EQ(out.finished.size(), 1u) << name << ", seed " << seed;
            const Picture& got = out.finished[0];
            for (int i = 0; i < 3; ++i) {
                const double k = scans[i];
                off[i] += ((got.intercept + got.slope * k) - (at.intercept + at.slope * k)) / 2;
            }
        }
        // In track samples; one pixel of these modes is two to four of them.
        EXPECT_LT(std::fabs(off[0]), 0.4) << name << ": first scan off by " << off[0];
        EXPECT_LT(std::fabs(off[1]), 0.25) << name << ": middle scan off by " << off[1];
        EXPECT_LT(std::fabs(off[2]), 0.4) << name << ": last scan off by " << off[2];
    }
}

// Inside a line each pixel is the median of itself and its neighbours on the
// line; the first and last pixel have none beyond the edge. In noise they are
// smoothed with the edge pixels of the lines above and below instead, where
// those differ by about the noise only; unsmoothed, the test picture's side
// columns read about 2-3 dB worse at 10 dB (26.3 and 25.3 dB here). The
// picture's steps from one block of lines to the next must stay steps.
TEST(Decoder, EdgeColumnsInNoiseAreSmoothedDownTheLines) {
    SstvMode mode = sstv_test::fixture_mode("Martin M1");
    mode.height = 64;
    const auto picture = sstv_test::test_picture(mode.width, mode.height);
    const auto w = static_cast<std::size_t>(mode.width);
    double se[2] = {};
    const auto draws = received_in_noise(mode, picture, 10, {1u, 2u});
    ASSERT_EQ(draws.size(), 2u);
    for (const auto& got : draws) {
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (i % w != 0 && i % w != w - 1) continue;
            for (int s = 0; s < 24; s += 8) {
                const double d = static_cast<double>((got[i] >> s) & 0xFF) -
                                 static_cast<double>((picture[i] >> s) & 0xFF);
                se[i % w == 0 ? 0 : 1] += d * d;
            }
        }
    }
    const double n = 2.0 * 3 * static_cast<double>(mode.height);
    auto db = [&](double e) { return 10 * std::log10(255.0 * 255.0 * n / e); };
    EXPECT_GE(db(se[0]), 28.4) << "first column";
    EXPECT_GE(db(se[1]), 26.6) << "last column";
}

// Next to a sync the mending moves an edge pixel far, and the sender's tone
// changes fall on whole samples of its sound, so the mended reading is off by a
// share of that move even without noise. In noise such a pixel was kept where
// it stood out from the pixels beyond by that error alone, and the last column,
// sent right before the sync, read 2-3 dB worse than the one beside it at
// 20 dB (Robot 36 and PD 240 cut to 64 lines, three noise draws pooled).
TEST(Decoder, LastColumnBeforeTheSyncReadsLikeTheOneBesideItInNoise) {
    for (const char* name : {"Robot 36", "PD 240"}) {
        SstvMode mode = sstv_test::fixture_mode(name);
        mode.height = 64;
        const auto picture = sstv_test::test_picture(mode.width, mode.height);
        const auto draws = received_in_noise(mode, picture, 20, {1u, 2u, 3u});
        ASSERT_EQ(draws.size(), 3u) << name;
        // The draws' pictures one below the other.
        std::vector<std::uint32_t> got, sent;
        for (const auto& draw : draws) {
            got.insert(got.end(), draw.begin(), draw.end());
            sent.insert(sent.end(), picture.begin(), picture.end());
        }
        const std::int64_t w = mode.width;
        const double last = sstv_test::column_psnr(got, sent, w, w - 1);
        const double beside = sstv_test::column_psnr(got, sent, w, w - 2);
        EXPECT_GE(last, beside - 1.5)
            << name << ": last column " << last << " dB, beside it " << beside << " dB";
    }
}

// A thin light frame at the side reads dimmed by the dark picture's smear, and
// at 10 dB SNR its edge pixels stood out on the lines above by less than the
// median's threshold, which was as high as one line's: part of the frame was
// smoothed away, the right frame column reading 155.5 and the left 124.1 here
// (Robot 36 cut to 64 lines, the dark picture in a white frame, three noise
// draws pooled; clean, they read 188 and 163).
TEST(Decoder, ThinFrameAtTheSideKeepsItsLevelAt10Db) {
    SstvMode mode = sstv_test::fixture_mode("Robot 36");
    mode.height = 64;
    const auto picture = sstv_test::framed_picture(mode.width, mode.height);
    const auto w = static_cast<std::size_t>(mode.width);
    auto luma = [](std::uint32_t p) {
        return 0.299 * ((p >> 16) & 0xFF) + 0.587 * ((p >> 8) & 0xFF) + 0.114 * (p & 0xFF);
    };
    double left = 0, right = 0, rows = 0;
    const auto draws = received_in_noise(mode, picture, 10, {1u, 2u, 3u});
    ASSERT_EQ(draws.size(), 3u);
    for (const auto& got : draws) {
        for (std::size_t y = 1; y + 1 < static_cast<std::size_t>(mode.height); ++y) {
            left += luma(got[y * w]);
            right += luma(got[y * w + w - 1]);
            rows += 1;
        }
    }
    EXPECT_GE(left / rows, 126.5);
    EXPECT_GE(right / rows, 157.5);
}

// Nothing known follows the last scan, but the mending takes the next scan's
// sync to follow it, and in noise the last line's last pixels, mended towards
// a sync that never comes, stood out on their own line and were kept: the last
// row's last pixel read 80-90 levels off here (Robot 72 cut to 64 lines,
// 20 dB SNR, three noise draws; the rows just above it, 5-13). Clean, where
// the mended reading is trusted whole, it read 65 (Robot 72) and 129 (Robot
// 36) levels off.
TEST(Decoder, LastLinesLastPixelIsNotMendedTowardsASyncThatNeverComes) {
    // Robot 36 draws its last row with the row above's R-Y (each colour
    // difference serves two rows), some 55 levels of red off here: it is
    // checked clean only, against a wider bound.
    const struct {
        const char* name;
        bool in_noise;
    } cases[] = {{"Robot 72", true}, {"Robot 36", false}};
    for (const auto& [name, in_noise] : cases) {
        SstvMode mode = sstv_test::fixture_mode(name);
        mode.height = 64;
        const auto picture = sstv_test::test_picture(mode.width, mode.height);
        const auto last = static_cast<std::size_t>(mode.width * mode.height - 1);
        std::vector<std::vector<std::uint32_t>> draws;
        if (in_noise) {
            draws = received_in_noise(mode, picture, 20, {1u, 2u, 3u});
            ASSERT_EQ(draws.size(), 3u) << name;
        }
        const std::uint32_t rate = 12000;
        auto clean =
            receive({mode}, with_silence(sstv_test::encode(mode, picture, rate), rate), rate);
        ASSERT_EQ(clean.finished.size(), 1u) << name;
        draws.push_back(std::move(clean.finished[0].pixels));
        for (std::size_t k = 0; k < draws.size(); ++k) {
            const bool noisy = k + 1 < draws.size();
            double se = 0;
            for (int s = 0; s < 24; s += 8) {
                const double d = static_cast<double>((draws[k][last] >> s) & 0xFF) -
                                 static_cast<double>((picture[last] >> s) & 0xFF);
                se += d * d;
            }
            EXPECT_LT(std::sqrt(se / 3), noisy ? 30 : 40)
                << name << (noisy ? ", draw " : ", clean") << k;
        }
    }
}

// A picture whose sound stops after a whole scan: the last rows sent are as
// clear as those above, but their edges were read as if in heavy noise, from
// the syncs of scans that never came, and the frame at their sides was lost
// (Martin M1 cut after scan 40, then silence or noise).
TEST(Decoder, PictureCutOffKeepsItsLastRowsEdges) {
    SstvMode mode = sstv_test::fixture_mode("Martin M1");
    mode.height = 64;
    const std::uint32_t rate = 12000;
    const auto picture = sstv_test::framed_picture(mode.width, mode.height);
    const auto whole = sstv_test::encode_with_silence(mode, picture, rate);
    const auto sent_whole = receive({mode}, whole, rate);
    ASSERT_EQ(sent_whole.finished.size(), 1u);
    const std::int64_t last_scan = 40;
    const auto w = static_cast<std::size_t>(mode.width);
    for (const double after : {0.0, 0.05}) {
        const auto out = receive({mode}, cut_after_scan(whole, mode, last_scan, rate, after), rate);
        ASSERT_EQ(out.finished.size(), 1u) << "noise " << after;
        const auto& got = out.finished[0];
        ASSERT_EQ(got.lines_done, static_cast<std::uint64_t>(last_scan + 1)) << "noise " << after;
        for (std::size_t row = last_scan - 3; row <= static_cast<std::size_t>(last_scan); ++row) {
            for (const std::size_t x : {std::size_t{0}, w - 1}) {
                const std::uint32_t a = got.pixels[row * w + x];
                const std::uint32_t b = sent_whole.finished[0].pixels[row * w + x];
                for (int s = 0; s < 24; s += 8) {
                    EXPECT_NEAR(static_cast<int>((a >> s) & 0xFF),
                                static_cast<int>((b >> s) & 0xFF), 40)
                        << "noise " << after << ", row " << row << ", x " << x;
                }
            }
        }
    }
}

// A picture cut off after the first line of a pair: that row's other colour
// difference never came. It was taken from the line read from the silence
// after the picture, and the row came out another colour; the row above's is
// the nearest sent (Robot 36 cut after scan 40, one colour throughout).
TEST(Decoder, LastRowOfAPictureCutOffMidPairKeepsItsColour) {
    // Whole: a picture that would end within the silence is kept whole.
    const SstvMode mode = sstv_test::fixture_mode("Robot 36");
    const std::uint32_t rate = 12000;
    const std::uint32_t colour = 0x3C8CC8;
    const std::vector<std::uint32_t> picture(static_cast<std::size_t>(mode.width * mode.height),
                                             colour);
    const auto whole = sstv_test::encode_with_silence(mode, picture, rate);
    const std::int64_t last_scan = 40;
    const auto out = receive({mode}, cut_after_scan(whole, mode, last_scan, rate, 0), rate);
    ASSERT_EQ(out.finished.size(), 1u);
    ASSERT_EQ(out.finished[0].lines_done, static_cast<std::uint64_t>(last_scan + 1));
    const auto w = static_cast<std::size_t>(mode.width);
    for (const std::size_t row : {std::size_t{39}, std::size_t{40}}) {
        const std::uint32_t got = out.finished[0].pixels[row * w + w / 2];
        for (int s = 0; s < 24; s += 8) {
            EXPECT_NEAR(static_cast<int>((got >> s) & 0xFF), static_cast<int>((colour >> s) & 0xFF),
                        16)
                << "row " << row << " shift " << s;
        }
    }
}

// A mode that sends both colour differences on every line keeps each row's
// own: the even row of a pair was drawn again with the odd row's colour once
// the odd row came in. Rows alternate red and blue, clean.
TEST(Decoder, EveryRowKeepsItsOwnColourWhereEachLineCarriesIt) {
    SstvMode mode = sstv_test::fixture_mode("Robot 72");
    mode.height = 16;
    const std::uint32_t rate = 12000;
    const auto w = static_cast<std::size_t>(mode.width);
    const std::uint32_t red = 0xC83C3C, blue = 0x3C3CC8;
    std::vector<std::uint32_t> picture(w * static_cast<std::size_t>(mode.height));
    for (std::size_t i = 0; i < picture.size(); ++i)
        picture[i] = (i / w) % 2 == 0 ? red : blue;
    const auto out =
        receive({mode}, with_silence(sstv_test::encode(mode, picture, rate), rate), rate);
    ASSERT_EQ(out.finished.size(), 1u);
    for (std::size_t y = 0; y < static_cast<std::size_t>(mode.height); ++y) {
        // The middle of the row, away from the edges' own mending.
        const std::uint32_t got = out.finished[0].pixels[y * w + w / 2];
        const std::uint32_t sent = picture[y * w];
        for (int s = 0; s < 24; s += 8) {
            EXPECT_NEAR(static_cast<int>((got >> s) & 0xFF), static_cast<int>((sent >> s) & 0xFF),
                        16)
                << "row " << y << " shift " << s;
        }
    }
}

// A dark picture in a frame 1-4 px wide (white, or yellow from 3 px), in heavy
// noise: the frame's side columns lie right next to the tones and the other
// colours' pixels. There the edge reading's noise bound grew about as the cube
// of the sync's spread, so that neither the line's nor the lines' test kept
// the frame and its pixels took the dark of the pixels beside them: 1-2 px
// frames were read 150-210 levels off at 5 and 3 dB, wider ones smeared. The
// lines' test now bounds its median by the spread alone (Scottie S1 2 px and
// Robot 72 1 px at 5 dB fail without that), and where no test can tell, the
// pixel is read from its own sound (the last two cases, a picture of 8 lines
// and Robot 36's short pixels, fail without that). The figure is the mean
// error per colour of the frame's side columns (one noise draw), between the
// old reading's and the new; the cases at 10 dB and the 4 px ones hold what
// was already read well. A frame runs down the whole picture, and over many
// lines its steady stand-out is told from noise where a few lines' is not:
// Robot 36's 1 px frame at 10 dB (short luma pixels; at 12 kHz the right one
// goes out a sample shorter than the left) was read 128 off, left 145 and
// right 112, until the many lines' test kept it. A yellow frame 3-4 px wide in
// Robot modes: its colour-difference pixels are short and stand out by less
// than one pixel's noise even over many lines, so the frame took the dark
// picture's colour; the mean over the block of frame pixels from the edge in
// tells it (Robot 36 3 px at 10 dB 71.6 off, at 5 dB 78.2, Robot 72 3 px at
// 5 dB 63.4, now 67.5, 71.6 and 58.0), and beside the next sync too, further
// in than the outermost pixel (Robot 36 4 px at 10 dB: 62.2, 59.8 with the
// block beside porches only, 56.6 now).
TEST(EdgeReading, FrameAtThePicturesSidesIsReadFromItsOwnSoundInNoise) {
    const struct {
        const char* mode;
        std::int64_t frame_px;
        double snr_db;
        std::int64_t lines;
        double error;  // at most
    } cases[] = {
        {"Martin M1", 1, 10, 32, 70},  {"Martin M1", 1, 5, 32, 135},  {"Martin M1", 1, 3, 32, 175},
        {"Martin M1", 3, 5, 32, 62},   {"Martin M1", 4, 5, 32, 45},   {"Scottie S1", 2, 5, 32, 105},
        {"Scottie S1", 2, 3, 32, 165}, {"Scottie S1", 3, 3, 32, 75},  {"Scottie S1", 4, 10, 32, 30},
        {"Scottie DX", 2, 3, 16, 130}, {"Robot 36", 2, 5, 32, 165},   {"Robot 72", 1, 5, 32, 135},
        {"Robot 72", 4, 5, 32, 72},    {"Scottie S1", 2, 3, 8, 173},  {"Robot 36", 3, 3, 32, 112},
        {"Robot 36", 1, 10, 32, 118},  {"Robot 36", 3, 10, 32, 69.5}, {"Robot 36", 3, 5, 64, 75},
        {"Robot 72", 3, 5, 64, 61},    {"Robot 36", 4, 10, 64, 58},
    };
    for (const auto& c : cases) {
        SstvMode mode = sstv_test::fixture_mode(c.mode);
        mode.height = c.lines;
        const std::int64_t f = c.frame_px, w = mode.width;
        const auto picture =
            sstv_test::framed_picture(w, mode.height, f, f <= 2 ? 0xFFFFFFFFu : 0xFFE6B428u);
        const auto draws = received_in_noise(mode, picture, c.snr_db, {1u});
        ASSERT_EQ(draws.size(), 1u) << c.mode;
        const auto& got = draws[0];
        double error = 0, n = 0;
        for (std::int64_t y = f; y < mode.height - f; ++y) {
            for (std::int64_t x = 0; x < f; ++x) {
                for (const std::int64_t i : {y * w + x, y * w + w - 1 - x}) {
                    for (int s = 0; s < 24; s += 8) {
                        error += std::fabs(static_cast<double>((got[i] >> s) & 0xFF) -
                                           static_cast<double>((picture[i] >> s) & 0xFF));
                        n += 1;
                    }
                }
            }
        }
        EXPECT_LE(error / n, c.error)
            << c.mode << ", " << f << " px frame at " << c.snr_db << " dB, lines " << c.lines;
    }
}

// What the many lines' test must not keep, though it leans alike down the
// lines. The dark pixel just inside a 1 px white frame holds some of the
// frame's smear on every line: it read 34-35 off in Martin M1 and Scottie S1
// at 10 dB (64 lines) when kept as a frame of its own, 20-21 off now that a
// pixel further in counts as a frame only where it stands out about as far as
// the outermost one. And beside a sync in heavy noise the mending leans a
// plain picture's last pixel alike down the lines: PD 160's last column at
// 5 dB (128 lines) read 31 off when the many lines' test was made there too,
// 27 now that it is made only beside a porch or separator tone.
TEST(EdgeReading, WhatLeansAlikeDownTheLinesIsNotTakenForAFrame) {
    for (const char* name : {"Martin M1", "Scottie S1"}) {
        SstvMode mode = sstv_test::fixture_mode(name);
        mode.height = 64;
        const std::int64_t w = mode.width;
        const auto picture = sstv_test::framed_picture(w, mode.height);
        const auto draws = received_in_noise(mode, picture, 10, {1u});
        ASSERT_EQ(draws.size(), 1u) << name;
        const double inside = (column_error(draws[0], picture, w, 1, 1) +
                               column_error(draws[0], picture, w, w - 2, 1)) /
                              2;
        EXPECT_LE(inside, 27) << name << ": the column just inside the frame";
    }
    {
        // In PD 120 the colour differences border the luma pixels: the
        // mending's error leans their edge pixels alike down the lines, and
        // the block of them beside a 1 px frame was kept as a frame too.
        SstvMode mode = sstv_test::fixture_mode("PD 120");
        mode.height = 128;
        const std::int64_t w = mode.width;
        const auto picture = sstv_test::framed_picture(w, mode.height);
        const auto draws = received_in_noise(mode, picture, 15, {1u});
        ASSERT_EQ(draws.size(), 1u);
        const double inside = (column_error(draws[0], picture, w, 1, 1) +
                               column_error(draws[0], picture, w, w - 2, 1)) /
                              2;
        EXPECT_LE(inside, 40) << "PD 120: the column just inside the frame";
    }
    SstvMode mode = sstv_test::fixture_mode("PD 160");
    mode.height = 128;
    const std::int64_t w = mode.width;
    const auto picture = sstv_test::test_picture(w, mode.height);
    const auto draws = received_in_noise(mode, picture, 5, {1u});
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_LE(column_error(draws[0], picture, w, w - 1, 0), 29) << "PD 160's last column";
}
