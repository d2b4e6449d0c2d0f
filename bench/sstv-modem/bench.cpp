// Prints SSTV picture quality and decode speed, and CW character error rates,
// for the signal library. Needs sox on PATH for the noise.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cw_others.hpp"
#include "cw_support.hpp"
#include "support.hpp"

using namespace corvane::sstv;
using Clock = std::chrono::steady_clock;

namespace {

// Steady-clock time elapsed since `start`, in seconds as a double; the speed figures divide the
// sound's length by it.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work` on a few threads at once (half the cores, at most four) and
// waits for them all.
template <typename Work>
void on_threads(const Work& work) {
    // Every thread runs the same `work`, so the callers' work lambdas pull jobs from a shared
    // atomic counter rather than being given a share each.
    std::vector<std::thread> threads;
    // Half the reported cores, kept between 1 and 4: 16 cores give 4 threads, 2 cores give 1, and
    // a report of 0 (unknown) also gives 1.
    const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    for (unsigned i = 0; i < count; ++i)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();
}

// For each listed mode, encodes the test picture once at 12 kHz, then decodes clean and noisy
// copies and prints the PSNR of the first finished picture, or "none" when nothing finished.
void sstv_quality() {
    std::printf("SSTV PSNR (dB) by mode and SNR in 2500 Hz, 12 kHz input\n");
    std::printf("%-12s %8s %8s %8s %8s %8s\n", "mode", "clean", "20 dB", "10 dB", "5 dB", "0 dB");
    // The full mode list goes to every receive call, so the decoder has to find the mode from the
    // signal itself, not from the name being measured.
    const auto modes = sstv_test::fixture_modes();
    for (const char* name : {"Martin M1", "Scottie S1", "Robot 36", "Robot 72", "PD 120"}) {
        const auto mode = sstv_test::fixture_mode(name);
        const auto picture = sstv_test::test_picture(mode.width, mode.height);
        auto clean = sstv_test::encode(mode, picture, 12000);
        // 12000 zero samples at 12000 Hz put one second of silence before and after the picture.
        clean.insert(clean.begin(), 12000, 0.0f);
        clean.insert(clean.end(), 12000, 0.0f);
        std::printf("%-12s", name);
        // 99 stands for the clean column: the `snr < 90` test below skips the noise for it, and
        // each other level gets a fresh noisy copy of `clean`.
        for (double snr : {99.0, 20.0, 10.0, 5.0, 0.0}) {
            auto audio = clean;
            if (snr < 90) sstv_test::add_noise(audio, 12000, snr);
            const auto out = sstv_test::receive(modes, audio, 12000);
            if (out.finished.empty()) {
                std::printf(" %8s", "none");
            } else {
                std::printf(" %8.1f", sstv_test::psnr(out.finished[0].pixels, picture));
            }
        }
        std::printf("\n");
    }
}

// Per-column PSNR at the picture's edges, where the porch, separator and sync
// tones next to the pixels can bleed into them.
void sstv_columns() {
    // Like the quality table but with no noise, at both 12 and 48 kHz, and broken down by column:
    // the two leftmost, the two rightmost and the whole picture.
    std::printf("\nSSTV PSNR (dB) of the edge columns, clean, 12 and 48 kHz input\n");
    std::printf("%-12s %5s %7s %7s %7s %7s %8s\n", "mode", "rate", "first", "second", "2nd last",
                "last", "overall");
    const auto modes = sstv_test::fixture_modes();
    for (const char* name :
         {"Martin M1", "Martin M2", "Scottie S1", "Scottie S2", "Scottie DX", "Robot 36",
          "Robot 72", "PD 50", "PD 90", "PD 120", "PD 160", "PD 180", "PD 240", "PD 290"}) {
        const auto mode = sstv_test::fixture_mode(name);
        const auto picture = sstv_test::test_picture(mode.width, mode.height);
        for (std::uint32_t rate : {12000u, 48000u}) {
            auto audio = sstv_test::encode_with_silence(mode, picture, rate);
            const auto out = sstv_test::receive(modes, audio, rate);
            if (out.finished.empty()) {
                std::printf("%-12s %5u %7s\n", name, rate, "none");
                continue;
            }
            const auto& got = out.finished[0].pixels;
            // Width as a signed 64-bit value, so `w - 2` and `w - 1` are column indices computed
            // without unsigned arithmetic.
            const std::int64_t w = mode.width;
            std::printf("%-12s %5u %7.1f %7.1f %7.1f %7.1f %8.1f\n", name, rate,
                        sstv_test::column_psnr(got, picture, w, 0),
                        sstv_test::column_psnr(got, picture, w, 1),
                        sstv_test::column_psnr(got, picture, w, w - 2),
                        sstv_test::column_psnr(got, picture, w, w - 1),
                        sstv_test::psnr(got, picture));
        }
    }
}

// The whole picture and its edge columns in noise, each reading side by side:
// our encoder's pictures at 12 kHz, clean and at 20 to 3 dB SNR in a 2500 Hz
// band, each level with three noise draws demodulated once and decoded once
// per reading; PSNR pooled over the draws.
void sstv_readings() {
    // Seeds are the noise draws pooled into one cell; 14 modes by 7 levels by 3 draws make 294
    // jobs, and each job decodes its audio once per reading.
    const unsigned seeds[] = {1, 2, 3};
    const double snrs[] = {99, 20, 15, 12, 10, 5, 3};
    const char* names[] = {"Martin M1", "Martin M2", "Scottie S1", "Scottie S2", "Scottie DX",
                           "Robot 36",  "Robot 72",  "PD 50",      "PD 90",      "PD 120",
                           "PD 160",    "PD 180",    "PD 240",     "PD 290"};
    // Index 3, `chosen`, is the reading compared against indices 0 and 1 at the end.
    const ScanReading readings[] = {ScanReading::plain, ScanReading::placed, ScanReading::trusted,
                                    ScanReading::chosen};
    constexpr std::size_t kModes = std::size(names), kSnrs = std::size(snrs);
    constexpr std::size_t kSeeds = std::size(seeds), kReadings = std::size(readings);
    // Squared errors and counts of the whole picture, the first and the last
    // column, per mode, level and reading, over all draws.
    struct Sums {
        double all = 0, first = 0, last = 0;
        double n_all = 0, n_column = 0;
        int missing = 0;
    };
    // One accumulator per mode, level and reading, at `(m * kSnrs + l) * kReadings + r`; the seed
    // is not part of the index, so draws add into the same cell.
    std::vector<Sums> sums(kModes * kSnrs * kReadings);
    const auto modes = sstv_test::fixture_modes();
    const std::uint32_t rate = 12000;
    // Sum of squared differences over the three bytes at shifts 0, 8 and 16 of two packed pixels;
    // the top byte is not compared.
    auto squared = [](std::uint32_t a, std::uint32_t b) {
        double se = 0;
        for (int s = 0; s < 24; s += 8) {
            const double d = static_cast<double>((a >> s) & 0xFF) - ((b >> s) & 0xFF);
            se += d * d;
        }
        return se;
    };
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // `next++` on the atomic hands each job number to exactly one thread; a thread stops once
        // the number it gets is past the last job.
        for (std::size_t job; (job = next++) < kModes * kSnrs * kSeeds;) {
            // Job number to mode, level and draw: job 50 gives m = 50 / 21 = 2 (Scottie S1), l =
            // 50 / 3 % 7 = 2 (15 dB) and draw 50 % 3 = 2 (seed 3).
            const std::size_t m = job / (kSnrs * kSeeds), l = job / kSeeds % kSnrs;
            const auto mode = sstv_test::fixture_mode(names[m]);
            const auto picture = sstv_test::test_picture(mode.width, mode.height);
            auto audio = sstv_test::encode_with_silence(mode, picture, rate);
            if (snrs[l] < 90)
                sstv_test::add_seeded_noise(audio, rate, snrs[l], seeds[job % kSeeds]);
            // The demodulator's output per block of 4096 samples, as the
            // receive loop steps the decoder.
            FmDemodulator demod(rate);
            std::vector<std::vector<FmOutput>> blocks;
            // Audio is cut into 4096-sample blocks with a shorter last block: 10000 samples give
            // 4096, 4096 and 1808.
            for (std::size_t i = 0; i < audio.size(); i += 4096) {
                blocks.emplace_back();
                demod.process(std::span<const float>(audio.data() + i,
                                                     std::min<std::size_t>(4096, audio.size() - i)),
                              blocks.back());
            }
            // Each reading gets a fresh decoder fed the same stored blocks, so the readings see
            // identical demodulator output and differ only by `set_reading`.
            for (std::size_t r = 0; r < kReadings; ++r) {
                std::vector<Picture> finished;
                PictureHooks hooks;
                // The hook moves each finished picture into the local vector, which lives for this
                // one reading.
                hooks.finish = [&](Picture& p) { finished.push_back(std::move(p)); };
                Decoder decoder(modes, demod.out_rate(), hooks);
                decoder.set_reading(readings[r]);
                for (const auto& block : blocks) {
                    decoder.append(block);
                    // One `step` after each appended block, matching the block-by-block pace
                    // described above.
                    decoder.step();
                }
                // Ends a picture still in progress at the end of the audio, so a scan that has not
                // finished yet still lands in `finished`.
                decoder.finish_current(PictureState::interrupted);
                // The job's figures are summed in a local `Sums` without the lock; the shared
                // totals are locked only while it is added in.
                Sums got;
                if (finished.empty()) {
                    // A draw with no picture adds only to `missing`; its zero counts leave the
                    // pooled means to the other draws.
                    got.missing = 1;
                } else {
                    const auto& pixels = finished[0].pixels;
                    const auto w = static_cast<std::size_t>(mode.width);
                    for (std::size_t i = 0; i < pixels.size(); ++i) {
                        const double se = squared(pixels[i], picture[i]);
                        got.all += se;
                        // `i % w` is the column: 0 is the first column and `w - 1` the last, one
                        // pixel per row each, so the column count is the height.
                        if (i % w == 0) got.first += se;
                        if (i % w == w - 1) got.last += se;
                    }
                    got.n_all = static_cast<double>(pixels.size());
                    got.n_column = static_cast<double>(mode.height);
                }
                const std::lock_guard guard(lock);
                Sums& s = sums[(m * kSnrs + l) * kReadings + r];
                s.all += got.all;
                s.first += got.first;
                s.last += got.last;
                s.n_all += got.n_all;
                s.n_column += got.n_column;
                s.missing += got.missing;
            }
        }
    };
    on_threads(work);

    // Pooled squared error to dB. `se` sums three channels per pixel, hence `3 * n`. Example: se =
    // 300 with n = 1 gives mse 100 and 10·log10(65025 / 100) ≈ 28.1 dB. No samples gives 0, and a
    // zero error gives 99.
    auto db = [](double se, double n) {
        if (n == 0) return 0.0;
        const double mse = se / (3 * n);
        return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    };
    std::printf(
        "\nSSTV PSNR (dB) in noise by reading, 12 kHz input, our encoder, pooled over %zu noise\n"
        "draws: whole picture/first column/last column (! a draw gave no picture)\n"
        "  plain:   scans placed by the sync search, edge pixels as measured\n"
        "  placed:  scans placed by the sync's end, edge pixels mended\n"
        "  trusted: between the two by how steady the sync pulses are (the earlier receiver)\n"
        "  chosen:  the receiver's\n",
        kSeeds);
    std::printf("%-12s %5s %18s %18s %18s %18s\n", "mode", "SNR", "plain", "placed", "trusted",
                "chosen");
    // Each mode and level adds three figures (whole, first, last), so `figures` ends at 14 × 7 × 3
    // = 294.
    int below = 0, figures = 0;
    for (std::size_t m = 0; m < kModes; ++m) {
        for (std::size_t l = 0; l < kSnrs; ++l) {
            if (snrs[l] < 90) {
                std::printf("%-12s %5.0f", names[m], snrs[l]);
            } else {
                std::printf("%-12s %5s", names[m], "clean");
            }
            // Rows of `figure` follow `readings`, so `figure[0]` is plain, `figure[1]` placed and
            // `figure[3]` chosen.
            double figure[kReadings][3];
            for (std::size_t r = 0; r < kReadings; ++r) {
                const Sums& s = sums[(m * kSnrs + l) * kReadings + r];
                figure[r][0] = db(s.all, s.n_all);
                figure[r][1] = db(s.first, s.n_column);
                figure[r][2] = db(s.last, s.n_column);
                char cell[64];
                std::snprintf(cell, sizeof cell, "%.1f/%.1f/%.1f%s", figure[r][0], figure[r][1],
                              figure[r][2], s.missing ? "!" : "");
                std::printf(" %18s", cell);
            }
            std::printf("\n");
            // The receiver's against the better of the plain and placed readings.
            for (int f = 0; f < 3; ++f) {
                ++figures;
                // A figure counts as below only when chosen trails the better of plain and placed
                // by more than 0.05 dB, half the 0.1 step the table prints.
                if (figure[3][f] < std::max(figure[0][f], figure[1][f]) - 0.05) ++below;
            }
        }
    }
    std::printf("chosen below the better of plain and placed: %d of %d figures\n", below, figures);
}

// A dark picture in a 1 px white frame, as pictures are often sent: the frame's
// side columns lie right next to the tones and other colours' pixels at a
// scan's edges. Per reading: the mean luma of the left and right frame
// columns (255 sent, rows 1 to height-2) and the whole picture's PSNR, at
// 12 kHz, pooled over three seeded noise draws.
void sstv_framed() {
    // Same job scheme as the readings table, with 8 modes by 6 levels by 3 draws (144 jobs) and
    // three readings. Here each reading runs the whole receive call on the noisy audio.
    const unsigned seeds[] = {1, 2, 3};
    const double snrs[] = {99, 20, 15, 10, 5, 3};
    const char* names[] = {"Martin M1",  "Martin M2", "Scottie S1", "Scottie S2",
                           "Scottie DX", "Robot 36",  "Robot 72",   "PD 120"};
    const ScanReading readings[] = {ScanReading::plain, ScanReading::trusted, ScanReading::chosen};
    constexpr std::size_t kModes = std::size(names), kSnrs = std::size(snrs);
    constexpr std::size_t kSeeds = std::size(seeds), kReadings = std::size(readings);
    struct Sums {
        double left = 0, right = 0, rows = 0, se = 0, n = 0;
        int missing = 0;
    };
    std::vector<Sums> sums(kModes * kSnrs * kReadings);
    const auto modes = sstv_test::fixture_modes();
    const std::uint32_t rate = 12000;
    // Luma from the bytes at shifts 16, 8 and 0 with the 0.299/0.587/0.114 weights, which take
    // those bytes as red, green and blue. A white pixel gives 255.
    auto luma = [](std::uint32_t p) {
        return 0.299 * ((p >> 16) & 0xFF) + 0.587 * ((p >> 8) & 0xFF) + 0.114 * (p & 0xFF);
    };
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t job; (job = next++) < kModes * kSnrs * kSeeds;) {
            const std::size_t m = job / (kSnrs * kSeeds), l = job / kSeeds % kSnrs;
            const auto mode = sstv_test::fixture_mode(names[m]);
            const auto picture = sstv_test::framed_picture(mode.width, mode.height);
            auto audio = sstv_test::encode_with_silence(mode, picture, rate);
            if (snrs[l] < 90)
                sstv_test::add_seeded_noise(audio, rate, snrs[l], seeds[job % kSeeds]);
            for (std::size_t r = 0; r < kReadings; ++r) {
                const auto out = sstv_test::receive(modes, audio, rate, 4096, true, readings[r]);
                Sums got;
                if (out.finished.empty()) {
                    got.missing = 1;
                } else {
                    const auto& pixels = out.finished[0].pixels;
                    const auto w = static_cast<std::size_t>(mode.width);
                    // Rows 1 to height−2 only, leaving out the top and bottom frame rows; `rows`
                    // counts one per row for each side.
                    for (std::size_t y = 1; y + 1 < static_cast<std::size_t>(mode.height); ++y) {
                        got.left += luma(pixels[y * w]);
                        got.right += luma(pixels[y * w + w - 1]);
                        got.rows += 1;
                    }
                    const double db = sstv_test::psnr(pixels, picture);
                    // Turns the picture's PSNR back into a squared-error total,
                    // N·255²·10^(−dB/10), so draws pool by error rather than by averaging dB. 30
                    // dB over N pixels gives about 65.0·N.
                    got.se = static_cast<double>(pixels.size()) * 255.0 * 255.0 *
                             std::pow(10.0, -db / 10);
                    got.n = static_cast<double>(pixels.size());
                }
                const std::lock_guard guard(lock);
                Sums& s = sums[(m * kSnrs + l) * kReadings + r];
                s.left += got.left;
                s.right += got.right;
                s.rows += got.rows;
                s.se += got.se;
                s.n += got.n;
                s.missing += got.missing;
            }
        }
    };
    on_threads(work);

    std::printf(
        "\nSSTV framed picture (dark, 1 px white frame) in noise by reading, 12 kHz input,\n"
        "pooled over %zu noise draws: left/right frame column mean luma (255 sent), whole\n"
        "picture PSNR (dB) (! a draw gave no picture); trusted is the earlier receiver\n",
        kSeeds);
    std::printf("%-12s %5s %18s %18s %18s\n", "mode", "SNR", "plain", "trusted", "chosen");
    for (std::size_t m = 0; m < kModes; ++m) {
        for (std::size_t l = 0; l < kSnrs; ++l) {
            if (snrs[l] < 90) {
                std::printf("%-12s %5.0f", names[m], snrs[l]);
            } else {
                std::printf("%-12s %5s", names[m], "clean");
            }
            for (std::size_t r = 0; r < kReadings; ++r) {
                const Sums& s = sums[(m * kSnrs + l) * kReadings + r];
                // `std::max(..., 1.0)` keeps the divisions finite. When every draw gave no
                // picture, the cell prints 0/0, and a zero error gives 99.0 with the "!" mark.
                const double rows = std::max(s.rows, 1.0);
                const double mse = s.se / std::max(s.n, 1.0);
                char cell[64];
                std::snprintf(cell, sizeof cell, "%.0f/%.0f %.1f%s", s.left / rows, s.right / rows,
                              mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse),
                              s.missing ? "!" : "");
                std::printf(" %18s", cell);
            }
            std::printf("\n");
        }
    }
}

// Dark pictures in frames 1 to 4 px wide (white up to 2 px, yellow wider) in
// heavy noise: how far the frame's side columns read from what was sent (mean
// absolute error per colour, rows inside the top and bottom frame, left/right)
// and the whole picture's PSNR (dB), at 12 kHz, pooled over three noise draws.
void sstv_frame_widths() {
    // Only noisy levels here, so noise is always added. 5 modes by 3 levels by 4 frame widths by 3
    // draws make 180 jobs, and each draw is read three ways.
    const unsigned seeds[] = {1, 2, 3};
    const double snrs[] = {10, 5, 3};
    const std::int64_t frames[] = {1, 2, 3, 4};
    const char* names[] = {"Martin M1", "Scottie S1", "Scottie DX", "Robot 36", "Robot 72"};
    const ScanReading readings[] = {ScanReading::plain, ScanReading::trusted, ScanReading::chosen};
    constexpr std::size_t kModes = std::size(names), kSnrs = std::size(snrs);
    constexpr std::size_t kFrames = std::size(frames), kSeeds = std::size(seeds);
    constexpr std::size_t kReadings = std::size(readings);
    struct Sums {
        double left = 0, right = 0, n = 0, se = 0, n_all = 0;
        int missing = 0;
    };
    std::vector<Sums> sums(kModes * kSnrs * kFrames * kReadings);
    const auto modes = sstv_test::fixture_modes();
    const std::uint32_t rate = 12000;
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t job; (job = next++) < kModes * kSnrs * kFrames * kSeeds;) {
            // `cell` drops the draw from the job number. Job 100 gives cell 33, m = 33 / 12 = 2
            // (Scottie DX), l = 33 / 4 % 3 = 2 (3 dB), frame width frames[1] = 2, and draw 100 % 3
            // = 1 (seed 2).
            const std::size_t cell = job / kSeeds;
            const std::size_t m = cell / (kSnrs * kFrames), l = cell / kFrames % kSnrs;
            const std::int64_t f = frames[cell % kFrames];
            const auto mode = sstv_test::fixture_mode(names[m]);
            // Frames of width 1 or 2 use the all-ones colour value and wider ones the other, as
            // the table's heading says.
            const auto picture = sstv_test::framed_picture(mode.width, mode.height, f,
                                                           f <= 2 ? 0xFFFFFFFFu : 0xFFE6B428u);
            auto audio = sstv_test::encode_with_silence(mode, picture, rate);
            sstv_test::add_seeded_noise(audio, rate, snrs[l], seeds[job % kSeeds]);
            for (std::size_t r = 0; r < kReadings; ++r) {
                const auto out = sstv_test::receive(modes, audio, rate, 4096, true, readings[r]);
                Sums got;
                if (out.finished.empty()) {
                    got.missing = 1;
                } else {
                    const auto& pixels = out.finished[0].pixels;
                    const std::int64_t w = mode.width;
                    // Mean absolute difference over the three colour bytes of one pixel, from 0 to
                    // 255.
                    auto error = [&](std::int64_t i) {
                        double e = 0;
                        for (int s = 0; s < 24; s += 8) {
                            e += std::fabs(static_cast<double>((pixels[i] >> s) & 0xFF) -
                                           static_cast<double>((picture[i] >> s) & 0xFF));
                        }
                        return e / 3;
                    };
                    // Rows inside the top and bottom frame bands, and for each the `f` leftmost
                    // and `f` rightmost columns. `w - 1 - x` mirrors x from the right edge, and
                    // `n` counts pixels per side.
                    for (std::int64_t y = f; y < mode.height - f; ++y) {
                        for (std::int64_t x = 0; x < f; ++x) {
                            got.left += error(y * w + x);
                            got.right += error(y * w + w - 1 - x);
                            got.n += 1;
                        }
                    }
                    const double db = sstv_test::psnr(pixels, picture);
                    got.n_all = static_cast<double>(pixels.size());
                    got.se = got.n_all * 255.0 * 255.0 * std::pow(10.0, -db / 10);
                }
                const std::lock_guard guard(lock);
                // `cell` already holds mode, level and frame width, so draws of one cell add into
                // the same `Sums`.
                Sums& s = sums[cell * kReadings + r];
                s.left += got.left;
                s.right += got.right;
                s.n += got.n;
                s.se += got.se;
                s.n_all += got.n_all;
                s.missing += got.missing;
            }
        }
    };
    on_threads(work);

    std::printf(
        "\nSSTV framed pictures (dark, frame 1-4 px: white to 2 px, yellow wider) in noise by\n"
        "reading, 12 kHz input, pooled over %zu noise draws: left/right frame columns' mean\n"
        "absolute error per colour, whole picture PSNR (dB) (! a draw gave no picture)\n",
        kSeeds);
    std::printf("%-12s %5s %5s %18s %18s %18s\n", "mode", "frame", "SNR", "plain", "trusted",
                "chosen");
    // The table walks the cells in the order the jobs were numbered, splitting each cell back into
    // mode, level and frame width the same way.
    for (std::size_t cell = 0; cell < kModes * kSnrs * kFrames; ++cell) {
        const std::size_t m = cell / (kSnrs * kFrames), l = cell / kFrames % kSnrs;
        std::printf("%-12s %5lld %5.0f", names[m], static_cast<long long>(frames[cell % kFrames]),
                    snrs[l]);
        for (std::size_t r = 0; r < kReadings; ++r) {
            const Sums& s = sums[cell * kReadings + r];
            const double n = std::max(s.n, 1.0);
            const double mse = s.se / std::max(s.n_all, 1.0);
            char text[64];
            std::snprintf(text, sizeof text, "%.0f/%.0f %.1f%s", s.left / n, s.right / n,
                          mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse),
                          s.missing ? "!" : "");
            std::printf(" %18s", text);
        }
        std::printf("\n");
    }
}

// Times one receive call per mode and rate on the calling thread, with no silence added around the
// picture; the last column is the number of pictures that finished.
void sstv_speed() {
    std::printf("\nSSTV decode speed (FM demodulator + decoder, one core)\n");
    const auto modes = sstv_test::fixture_modes();
    for (std::uint32_t rate : {12000u, 48000u}) {
        for (const char* name : {"Martin M1", "PD 120"}) {
            const auto mode = sstv_test::fixture_mode(name);
            const auto audio =
                sstv_test::encode(mode, sstv_test::test_picture(mode.width, mode.height), rate);
            const auto start = Clock::now();
            const auto out = sstv_test::receive(modes, audio, rate);
            const double took = seconds_since(start);
            // Sound length in seconds is samples over rate; dividing it by the decode time gives
            // the real-time factor.
            const double length = static_cast<double>(audio.size()) / rate;
            std::printf(
                "%-10s at %5u Hz: %6.1f s of sound in %6.3f s = %6.0fx real time (%zu picture)\n",
                name, rate, length, took, length / took, out.finished.size());
        }
    }
}

// Deterministic groups from a linear congruential state that uses bits 16 and up, so one seed
// always gives the same text. Unsigned wraparound keeps the update defined.
std::string random_text(std::size_t words, unsigned seed, bool digits) {
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Only the first 26 characters, the letters, are used unless digits are asked for.
    const unsigned choices = digits ? 36 : 26;
    std::string text;
    unsigned state = seed;
    for (std::size_t w = 0; w < words; ++w) {
        if (w > 0) text += ' ';
        state = state * 1103515245u + 12345u;
        // `% 5` gives 0 to 4, so each group is 2 to 6 characters long.
        const int length = 2 + static_cast<int>((state >> 16) % 5);
        for (int i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            text += letters[(state >> 16) % choices];
        }
    }
    return text;
}

// The same 60-group text is sent at every speed and noise level; the decode-speed line is printed
// only on the pass with digits.
void cw_errors(bool digits) {
    std::printf(
        "\nCW character error rate (%%) by SNR in 2500 Hz and speed, 700 Hz, 8 kHz input,\n"
        "random %s groups\n",
        digits ? "letter and digit" : "letter");
    std::printf("%-8s", "WPM");
    const double snrs[] = {30, 20, 10, 6, 3, 0, -3};
    for (double snr : snrs)
        std::printf(" %7.0f dB", snr);
    std::printf("\n");
    const std::string text = random_text(60, 7, digits);
    for (double wpm : {12.0, 15.0, 20.0, 25.0, 30.0, 40.0}) {
        // The clean signal is made once per speed, and each noise level noises a fresh copy of it.
        const auto clean = cw_test::sent(text, wpm, 700, 8000);
        std::printf("%-8.0f", wpm);
        for (double snr : snrs) {
            auto audio = clean;
            sstv_test::add_noise(audio, 8000, snr);
            // Character error rate as a percentage, two decimals.
            std::printf(" %10.2f", 100 * cw_test::cer(text, cw_test::decode(audio, 8000)));
        }
        std::printf("\n");
    }
    if (!digits) return;
    const auto audio = cw_test::sent(text, 20, 700, 48000);
    const auto start = Clock::now();
    cw_test::decode(audio, 48000);
    const double took = seconds_since(start);
    const double length = static_cast<double>(audio.size()) / 48000;
    std::printf("CW decode speed at 48 kHz: %.1f s of sound in %.3f s = %.0fx real time\n", length,
                took, length / took);
}

// Morse right after a picture, as a station identifies: how many read exactly.
void cw_after_picture() {
    // Four modes, four speeds and five pitches make 80 clips. Each clip is half a second of
    // silence, the encoded picture, then the call sent after it.
    const double rate = 12000;
    int exact = 0, total = 0;
    std::string misses;
    for (const char* name : {"Martin M1", "Scottie S1", "Robot 36", "PD 120"}) {
        const auto mode = sstv_test::fixture_mode(name);
        const auto picture =
            sstv_test::encode(mode, sstv_test::test_picture(mode.width, mode.height), rate);
        for (double wpm : {15.0, 20.0, 25.0, 30.0}) {
            for (double pitch : {600.0, 800.0, 1200.0, 1500.0, 2000.0}) {
                std::vector<float> audio(static_cast<std::size_t>(0.5 * rate), 0.0f);
                audio.insert(audio.end(), picture.begin(), picture.end());
                const auto id = cw_test::sent("DE N0CALL", wpm, pitch, rate, 0.2, 2);
                audio.insert(audio.end(), id.begin(), id.end());
                // Each read must equal the sent text exactly; anything else is listed with its
                // settings.
                const std::string got = cw_test::decode(audio, 12000);
                ++total;
                if (got == "DE N0CALL") {
                    ++exact;
                } else {
                    char line[160];
                    // Each miss line goes through a 160-byte buffer, which cuts off a longer
                    // decoded text.
                    std::snprintf(line, sizeof line, "  %s, %.0f WPM, %.0f Hz: \"%s\"\n", name, wpm,
                                  pitch, got.c_str());
                    misses += line;
                }
            }
        }
    }
    std::printf("\nCW right after a picture (0.2 s gap), 12 kHz: %d of %d exact\n%s", exact, total,
                misses.c_str());
}

// Noise bursts between quiet stretches: none may read as Morse.
void cw_noise_bursts() {
    // Four lengths, four levels and four seeds make 64 clips. Each is one second of silence, the
    // noise burst, then five seconds of silence.
    const double rate = 8000;
    int with_text = 0, total = 0;
    std::string texts;
    for (double seconds : {2.0, 5.0, 20.0, 60.0}) {
        for (double level : {0.01, 0.03, 0.1, 0.3}) {
            for (unsigned seed : {1u, 2u, 3u, 4u}) {
                std::vector<float> audio(static_cast<std::size_t>(rate), 0.0f);
                const auto noise =
                    sstv_test::white_noise(static_cast<std::size_t>(seconds * rate), level, seed);
                audio.insert(audio.end(), noise.begin(), noise.end());
                audio.insert(audio.end(), static_cast<std::size_t>(5 * rate), 0.0f);
                const std::string got = cw_test::decode(audio, 8000);
                ++total;
                // Any non-empty decode counts as a false read and is listed.
                if (!got.empty()) {
                    ++with_text;
                    char line[160];
                    std::snprintf(line, sizeof line, "  %.0f s at %.2f, seed %u: \"%s\"\n", seconds,
                                  level, seed, got.c_str());
                    texts += line;
                }
            }
        }
    }
    std::printf("\nCW noise bursts (1 s quiet, 2-60 s of noise, 5 s quiet): %d of %d gave text\n%s",
                with_text, total, texts.c_str());
}

// Decodes in 1024-sample blocks; whether any text showed while the sound
// came in or at its end.
bool cw_gave_text(const std::vector<float>& audio, std::uint32_t rate) {
    // Feeds 1024-sample blocks and records whether text showed at any point, not only at the end.
    // Text that appears and is then dropped still counts.
    corvane::cw::CwDecoder d(rate, 300, 2500);
    bool text = false;
    for (std::size_t i = 0; i < audio.size(); i += 1024) {
        d.process(std::span<const float>(audio.data() + i,
                                         std::min<std::size_t>(1024, audio.size() - i)));
        // Once `text` is true, the `||` skips the later `current_text` calls.
        text = text || !d.current_text().empty();
    }
    // Text held back until the end of the sound is caught by `finish_text`.
    return !d.finish_text().empty() || text;
}

// Sounds that are no Morse, alone (20 s, half in hiss at 15 dB): how many
// clips gave any text. The seeds are not those of the unit tests.
void cw_phantoms() {
    // For each of five sound kinds, 12 seeds by 3 pitches make 36 clips. Each clip is one second
    // of silence, the 20 s sound mixed in at half gain, then three seconds of silence.
    const double rate = 8000;
    const char* names[] = {"voice-like", "PSK31", "RTTY 45.45 Bd 170 Hz", "keyed carrier 1 s",
                           "FT8-like"};
    std::printf("\nCW phantoms: sounds with no Morse, alone, 8 kHz: clips that gave text\n");
    for (int k = 0; k < 5; ++k) {
        int with_text = 0, total = 0;
        for (unsigned seed = 101; seed <= 112; ++seed) {
            for (double hz : {600.0, 700.0, 800.0}) {
                std::vector<float> sound;
                if (k == 0)
                    sound = cw_test::voice_like(20, rate, seed * 7 + static_cast<unsigned>(hz));
                // `5 * seed % 100` is taken as `(5 * seed) % 100`, so seed 101 at 600 Hz puts the
                // PSK31 at 605 Hz.
                if (k == 1) sound = cw_test::psk31(20, hz + 5 * seed % 100, rate, seed);
                if (k == 2) sound = cw_test::rtty(20, hz, rate, seed);
                if (k == 3) sound = cw_test::keyed_carrier(20, hz, 1, rate, seed);
                if (k == 4) sound = cw_test::ft8_like(20, hz, rate, seed);
                std::vector<float> audio(static_cast<std::size_t>(rate), 0.0f);
                cw_test::mix(audio, sound, 0.5, audio.size());
                audio.resize(audio.size() + static_cast<std::size_t>(3 * rate), 0.0f);
                // Only even seeds get the hiss, so half of each kind's clips are noisy, each with
                // its own noise seed.
                if (seed % 2 == 0) sstv_test::add_seeded_noise(audio, rate, 15, seed + 77, 0.125);
                ++total;
                if (cw_gave_text(audio, 8000)) ++with_text;
            }
        }
        std::printf("  %-22s %2d of %d\n", names[k], with_text, total);
    }
    // A voice, 0.5 s, a call, 0.5 s, the voice again, at three voice levels.
    const std::string call = "CQ TEST DE N0CALL K";
    // Per voice gain, 8 seeds by 2 speeds by 2 pitches make 32 clips. Each mix goes in at the end
    // of the audio built so far, so voice, call and voice follow one another.
    for (double gain : {0.7, 1.4, 2.8}) {
        int exact = 0, before = 0, after = 0, total = 0;
        for (unsigned seed = 107; seed <= 114; ++seed) {
            for (double wpm : {18.0, 25.0}) {
                for (double pitch : {600.0, 900.0}) {
                    std::vector<float> audio(static_cast<std::size_t>(0.5 * rate), 0.0f);
                    cw_test::mix(audio, cw_test::voice_like(3, rate, seed), gain, audio.size());
                    cw_test::mix(audio, cw_test::sent(call, wpm, pitch, rate, 0.5, 0.5), 1,
                                 audio.size());
                    cw_test::mix(audio, cw_test::voice_like(3, rate, seed + 1000), gain,
                                 audio.size());
                    audio.resize(audio.size() + static_cast<std::size_t>(2 * rate), 0.0f);
                    const std::string got = cw_test::decode(audio, 8000);
                    ++total;
                    if (got == call) ++exact;
                    // In an exact read of the 19-character call, the match starts at 3 (after "CQ
                    // ") and ends 16 characters later at the end of the text. A later start means
                    // extra text before the call; a longer text means extra text after it.
                    const auto at = got.find("TEST DE N0CALL");
                    if (at != std::string::npos && at > 3) ++before;
                    if (at != std::string::npos && got.size() > at + 16) ++after;
                }
            }
        }
        std::printf("  voice x%.1f around a call: %d of %d exact, text before %d, after %d\n", gain,
                    exact, total, before, after);
    }
    // The same, the voice's level set against the call's marks, before or after it.
    for (double db : {-6.0, 0.0, 6.0, 10.0}) {
        int exact = 0, total = 0;
        double cer = 0;
        // Even seeds put the voice before the call and odd seeds after it. Seed 5003 puts the
        // voice after, at 25 WPM (5003 % 4 = 3) and 1000 Hz (5003 % 6 = 5).
        for (unsigned seed = 5000; seed < 5020; ++seed) {
            const bool first = seed % 2 == 0;
            std::vector<float> audio(static_cast<std::size_t>(0.5 * rate), 0.0f);
            if (first) cw_test::mix(audio, cw_test::voice_at(3, seed, db, rate), 1, audio.size());
            cw_test::mix(
                audio,
                cw_test::sent(call, seed % 4 < 2 ? 18 : 25, 500 + 100 * (seed % 6), rate, 0.5, 0.5),
                1, audio.size());
            if (!first) cw_test::mix(audio, cw_test::voice_at(3, seed, db, rate), 1, audio.size());
            audio.resize(audio.size() + static_cast<std::size_t>(2 * rate), 0.0f);
            const std::string got = cw_test::decode(audio, 8000);
            // CER adds up over the 20 clips and is averaged when printed.
            cer += cw_test::cer(call, got);
            ++total;
            if (got == call) ++exact;
        }
        std::printf("  voice %+3.0f dB before or after a call: %d of %d exact, CER %5.2f %%\n", db,
                    exact, total, 100 * cer / total);
    }
    // A voice sounding with the call at the call's own level, 500-1100 Hz.
    double cer = 0;
    int exact = 0, empty = 0, total = 0;
    // 56 clips. Pitch steps 500 to 1100 Hz by `(seed % 14) / 2`, and odd seeds send at 25 WPM:
    // seed 613 gives 1000 Hz at 25 WPM.
    for (unsigned seed = 600; seed < 656; ++seed) {
        const auto sound =
            cw_test::sent(call, seed % 2 ? 25 : 18, 500 + 100 * ((seed % 14) / 2), rate, 0, 0);
        std::vector<float> audio(static_cast<std::size_t>(0.5 * rate), 0.0f);
        // Call and voice are both mixed in at the same offset, and the voice is made as long as
        // the call, so the two overlap from start to end.
        const std::size_t at = audio.size();
        cw_test::mix(audio, sound, 1, at);
        cw_test::mix(audio,
                     cw_test::voice_at(static_cast<double>(sound.size()) / rate, seed, 0, rate), 1,
                     at);
        audio.resize(audio.size() + static_cast<std::size_t>(2 * rate), 0.0f);
        const std::string got = cw_test::decode(audio, 8000);
        cer += cw_test::cer(call, got);
        ++total;
        if (got == call) ++exact;
        if (got.empty()) ++empty;
    }
    std::printf("  voice at its level beside a call: %d of %d exact, %d empty, CER %5.2f %%\n",
                exact, total, empty, 100 * cer / total);
}

// A call (20 WPM) beside another signal: mean CER and exact reads over seeds.
void cw_beside() {
    // Five kinds of other signal, 16 seeds each. The call's pitch is 600 to 900 Hz, and the other
    // signal sits above it on odd seeds and below it on even ones.
    const double rate = 8000;
    const std::string call = "CQ TEST DE N0CALL K";
    std::printf("\nCW beside another signal, 8 kHz, %s, 16 clips each (half in hiss at 20 dB)\n",
                call.c_str());
    const char* names[] = {"station, same level, 100-150 Hz", "PSK31 +6 dB, 200-300 Hz",
                           "FT8-like +6 dB, 200-300 Hz", "RTTY same level, 300 Hz",
                           "keyed carrier same level, 200-300 Hz"};
    for (int k = 0; k < 5; ++k) {
        double cer = 0;
        int exact = 0, total = 0;
        for (unsigned seed = 21; seed <= 36; ++seed) {
            const double pitch = 600 + 100 * (seed % 4);
            const double sign = seed % 2 ? 1 : -1;
            // Offset from the call. A station is 100 or 150 Hz away and the other non-RTTY kinds
            // 200 or 300 Hz, picked by `(seed / 2) % 2`; RTTY is always 300 Hz away. Seed 23 with
            // k = 0 puts the station at 900 + 150 = 1050 Hz.
            const double away = k == 0   ? 100 + 50.0 * ((seed / 2) % 2)
                                : k == 3 ? 300
                                         : 200 + 100.0 * ((seed / 2) % 2);
            const double hz = pitch + sign * away;
            std::vector<float> other;
            if (k == 0)
                other = cw_test::sent("VVV TEST DE W1AW W1AW QRL K", 22, hz, rate, 0.3, 0.3);
            if (k == 1) other = cw_test::psk31(12, hz, rate, seed);
            if (k == 2) other = cw_test::ft8_like(12, hz, rate, seed);
            if (k == 3) other = cw_test::rtty(12, hz, rate, seed);
            if (k == 4) other = cw_test::keyed_carrier(12, hz, 1, rate, seed);
            auto audio = cw_test::sent(call, 20, pitch, rate, 1, 2);
            // PSK31 and FT8-like go in at 1.4 instead of 0.7. Twice the amplitude is about +6 dB,
            // as their names say.
            cw_test::mix(audio, other, (k == 1 || k == 2 ? 2 : 1) * 0.7);
            // Even seeds add hiss at 20 dB, so half the clips are noisy.
            if (seed % 2 == 0) sstv_test::add_seeded_noise(audio, rate, 20, seed + 99);
            const std::string got = cw_test::decode(audio, 8000);
            cer += cw_test::cer(call, got);
            ++total;
            if (got == call) ++exact;
        }
        std::printf("  %-38s CER %6.2f %%, %2d of %d exact\n", names[k], 100 * cer / total, exact,
                    total);
    }
}

}  // namespace

// Only the first argument is checked. Any other value, or none, runs every table in order.
int main(int argc, char** argv) {
    // "columns" prints only the edge-column figures.
    if (argc > 1 && std::string(argv[1]) == "columns") {
        // "columns" also runs the readings, framed and frame-width tables, all of which report
        // edge-column figures.
        sstv_columns();
        sstv_readings();
        sstv_framed();
        sstv_frame_widths();
        return 0;
    }
    // "framed" prints only the framed picture's figures.
    if (argc > 1 && std::string(argv[1]) == "framed") {
        // Both framed-picture tables, the one-pixel frame and the frames of 1 to 4 px.
        sstv_framed();
        sstv_frame_widths();
        return 0;
    }
    // "cw-beside" prints only the CW figures beside other signals.
    if (argc > 1 && std::string(argv[1]) == "cw-beside") {
        cw_beside();
        return 0;
    }
    // "cw" prints only the CW figures.
    if (argc > 1 && std::string(argv[1]) == "cw") {
        // Letters first, then letters and digits; the second pass also prints the 48 kHz decode
        // speed.
        cw_errors(false);
        cw_errors(true);
        cw_after_picture();
        cw_noise_bursts();
        cw_phantoms();
        cw_beside();
        return 0;
    }
    // The full run: SSTV quality, edge, noise and speed tables first, then all CW tables.
    sstv_quality();
    sstv_columns();
    sstv_readings();
    sstv_framed();
    sstv_frame_widths();
    sstv_speed();
    cw_errors(false);
    cw_errors(true);
    cw_after_picture();
    cw_noise_bursts();
    cw_phantoms();
    cw_beside();
    return 0;
}
