// Decoding figures of the packet modem, printed on every run: frames decoded
// per white-noise step at normal and maximum effort for both profiles, and
// processing speed as a multiple of real time on one core at 48 kHz.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "afsk/afsk.hpp"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

// Builds count frames, fixed by the seed. Each has two to four seven-byte address fields: six
// letters or digits, each shifted left one bit, then 0x60 with the low bit set only on the last
// field. Then come 0x03, 0xF0 and 20 to 79 printable bytes.
Frames make_frames(size_t count, uint32_t seed) {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 rng(seed);
    Frames frames;
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> f;
        // The address count cycles with i: frames 0, 1 and 2 get 2, 3 and 4 fields.
        const int addresses = 2 + static_cast<int>(i % 3);
        for (int a = 0; a < addresses; ++a) {
            for (int c = 0; c < 6; ++c)
                f.push_back(static_cast<uint8_t>(chars[rng() % 36] << 1));
            f.push_back(static_cast<uint8_t>(0x60 | (a == addresses - 1 ? 1 : 0)));
        }
        f.push_back(0x03);
        f.push_back(0xF0);
        const size_t info = 20 + rng() % 60;
        for (size_t k = 0; k < info; ++k)
            f.push_back(static_cast<uint8_t>(' ' + rng() % 90));
        frames.push_back(std::move(f));
    }
    return frames;
}

// One burst per frame with 0.2 s of silence between.
std::vector<float> make_audio(const Frames& frames, const afsk::ModemProfile& profile,
                              uint32_t rate, double amplitude) {
    afsk::KissParams params;
    params.txdelay = 20;
    // rate / 5 samples is 0.2 s, which is 9600 samples at 48000 Hz.
    std::vector<float> audio(rate / 5, 0.0f);
    for (const auto& f : frames) {
        auto b = afsk::build_burst({f}, params, profile, 0, rate, amplitude);
        audio.insert(audio.end(), b.begin(), b.end());
        audio.insert(audio.end(), rate / 5, 0.0f);
    }
    return audio;
}

// Counts for one decode pass: frames equal to a sent one, all other frames, and wall time.
struct Run {
    size_t good = 0;
    size_t wrong = 0;
    double seconds = 0.0;
};

Run decode(const afsk::ModemConfig& config, uint32_t rate, std::span<const float> audio,
           const std::set<std::vector<uint8_t>>& sent) {
    afsk::Receiver rx(config, rate);
    Run run;
    // 1024 samples per call is about 21 ms at 48000 Hz.
    const size_t block = 1024;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < audio.size(); i += block) {
        const size_t n = std::min(block, audio.size() - i);
        auto r = rx.process_block(audio.subspan(i, n));
        for (const auto& f : r.frames) {
            // Matching is by exact bytes, so a frame decoded twice counts as good twice.
            if (sent.count(f.bytes)) {
                ++run.good;
                continue;
            }
            ++run.wrong;
            if (std::getenv("AFSK_BENCH_SHOW_WRONG")) {
                // best is the smallest bit distance to a sent frame of the same length. It stays 1
                // << 30 when no sent frame has that length.
                int best = 1 << 30;
                for (const auto& x : sent) {
                    if (x.size() != f.bytes.size()) continue;
                    int bits = 0;
                    for (size_t i = 0; i < x.size(); ++i)
                        bits += __builtin_popcount(x[i] ^ f.bytes[i]);
                    best = std::min(best, bits);
                }
                std::printf(
                    "    wrong frame: %zu bytes, front end %zu, %s, %d bits from a sent one\n",
                    f.bytes.size(), f.front_end,
                    f.repaired ? "repaired" : (f.fx25 ? "fx25" : "plain"), best);
            }
        }
    }
    // The time covers the whole loop, including any wrong-frame printing.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    // --quick: 20 frames per step; --seeds N: N noise draws per step, summed
    // (the first is the usual one), for a longer hunt for wrong frames.
    bool quick = false;
    size_t seeds = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc)
            seeds = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    }
    const uint32_t rate = 48000;
    const double amplitude = 0.5;
    const size_t count = quick ? 20 : 100;
    std::printf("afsk-modem bench: %zu frames per step x %zu noise draws, %u Hz, one core\n", count,
                seeds, rate);

    for (const char* mode : {"vhf1200", "hf300"}) {
        const auto normal = afsk::modem_config(mode, false);
        const auto maximum = afsk::modem_config(mode, true);
        // Seed 7 gives both profiles the same frames.
        const Frames frames = make_frames(count, 7);
        const std::set<std::vector<uint8_t>> sent(frames.begin(), frames.end());
        const auto clean = make_audio(frames, normal.profile, rate, amplitude);
        const double audio_seconds = static_cast<double>(clean.size()) / rate;

        std::printf("\n%s (%.0f s of audio per step)\n", mode, audio_seconds);
        // Speed is audio length over decode time on clean audio, so 40 s decoded in 0.5 s prints
        // 80x. The two extra receivers are built only to report their decoder counts.
        std::printf(
            "  speed: normal effort %.0fx real time (%zu decoders), maximum effort %.0fx (%zu)\n",
            audio_seconds / decode(normal, rate, clean, sent).seconds,
            afsk::Receiver(normal, rate).decoder_count(),
            audio_seconds / decode(maximum, rate, clean, sent).seconds,
            afsk::Receiver(maximum, rate).decoder_count());

        std::printf("  %-10s %-8s %-16s %-16s\n", "noise", "SNR dB", "normal", "maximum");
        // The draws start from seeds 99, 100 and so on, so runs repeat exactly. Each generator
        // carries on across ladder steps, so every step gets fresh noise.
        std::vector<std::mt19937> rngs;
        for (size_t k = 0; k < seeds; ++k)
            rngs.emplace_back(static_cast<uint32_t>(99 + k));
        const bool hf = std::strcmp(mode, "hf300") == 0;
        const std::vector<double> ladder =
            hf ? std::vector<double>{0.0, 0.4, 0.6, 0.8, 1.0, 1.2, 1.4, 1.6}
               : std::vector<double>{0.0, 0.2, 0.3, 0.4, 0.45, 0.5, 0.55, 0.6, 0.7};
        for (double sigma : ladder) {
            Run a, b;
            for (auto& rng : rngs) {
                std::normal_distribution<float> noise(0.0f, static_cast<float>(sigma));
                // Normal and maximum effort get the very same noisy copy, so their counts compare
                // directly.
                std::vector<float> noisy = clean;
                for (float& x : noisy)
                    x += noise(rng);
                const Run na = decode(normal, rate, noisy, sent);
                const Run nb = decode(maximum, rate, noisy, sent);
                a.good += na.good;
                a.wrong += na.wrong;
                b.good += nb.good;
                b.wrong += nb.wrong;
            }
            // Signal power of a sine of the given amplitude over the noise in the audio band.
            const double snr =
                sigma > 0 ? 10.0 * std::log10((amplitude * amplitude / 2) / (sigma * sigma))
                          : INFINITY;
            // The totals are out of count times seeds frames.
            std::printf("  %-10.2f %-8.1f %3zu/%zu wrong %-3zu  %3zu/%zu wrong %-3zu\n", sigma, snr,
                        a.good, count * seeds, a.wrong, b.good, count * seeds, b.wrong);
        }
    }
    return 0;
}
