// Prints SSTV picture quality and decode speed, and CW character error rates,
// for the signal library. Needs sox on PATH for the noise.

#include <chrono>
#include <cstdio>

#include "cw_support.hpp"
#include "support.hpp"

using namespace corvane::sstv;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void sstv_quality() {
    std::printf("SSTV PSNR (dB) by mode and SNR in 2500 Hz, 12 kHz input\n");
    std::printf("%-12s %8s %8s %8s %8s %8s\n", "mode", "clean", "20 dB", "10 dB", "5 dB", "0 dB");
    const auto modes = sstv_test::fixture_modes();
    for (const char* name : {"Martin M1", "Scottie S1", "Robot 36", "Robot 72", "PD 120"}) {
        const auto mode = sstv_test::fixture_mode(name);
        const auto picture = sstv_test::test_picture(mode.width, mode.height);
        auto clean = sstv_test::encode(mode, picture, 12000);
        clean.insert(clean.begin(), 12000, 0.0f);
        clean.insert(clean.end(), 12000, 0.0f);
        std::printf("%-12s", name);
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
            auto audio = sstv_test::encode(mode, picture, rate);
            audio.insert(audio.begin(), rate, 0.0f);
            audio.insert(audio.end(), rate, 0.0f);
            const auto out = sstv_test::receive(modes, audio, rate);
            if (out.finished.empty()) {
                std::printf("%-12s %5u %7s\n", name, rate, "none");
                continue;
            }
            const auto& got = out.finished[0].pixels;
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
            const double length = static_cast<double>(audio.size()) / rate;
            std::printf(
                "%-10s at %5u Hz: %6.1f s of sound in %6.3f s = %6.0fx real time (%zu picture)\n",
                name, rate, length, took, length / took, out.finished.size());
        }
    }
}

std::string random_text(std::size_t words, unsigned seed, bool digits) {
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const unsigned choices = digits ? 36 : 26;
    std::string text;
    unsigned state = seed;
    for (std::size_t w = 0; w < words; ++w) {
        if (w > 0) text += ' ';
        state = state * 1103515245u + 12345u;
        const int length = 2 + static_cast<int>((state >> 16) % 5);
        for (int i = 0; i < length; ++i) {
            state = state * 1103515245u + 12345u;
            text += letters[(state >> 16) % choices];
        }
    }
    return text;
}

void cw_errors(bool digits) {
    std::printf(
        "\nCW character error rate (%%) by SNR in 2500 Hz and speed, 700 Hz, 8 kHz input,\n"
        "random %s groups\n",
        digits ? "letter and digit" : "letter");
    std::printf("%-8s", "WPM");
    const double snrs[] = {6, 3, 0, -3};
    for (double snr : snrs)
        std::printf(" %7.0f dB", snr);
    std::printf("\n");
    const std::string text = random_text(60, 7, digits);
    for (double wpm : {12.0, 15.0, 20.0, 25.0, 30.0, 40.0}) {
        const auto clean = cw_test::sent(text, wpm, 700, 8000);
        std::printf("%-8.0f", wpm);
        for (double snr : snrs) {
            auto audio = clean;
            sstv_test::add_noise(audio, 8000, snr);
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

}  // namespace

int main(int argc, char** argv) {
    // "columns" prints only the edge-column figures.
    if (argc > 1 && std::string(argv[1]) == "columns") {
        sstv_columns();
        return 0;
    }
    sstv_quality();
    sstv_columns();
    sstv_speed();
    cw_errors(false);
    cw_errors(true);
    return 0;
}
