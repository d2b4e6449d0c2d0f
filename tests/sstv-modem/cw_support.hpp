#pragma once
// Keyed Morse audio for the CW decoder tests: from the sender, from a keyed
// oscillator with a drifting pitch, and from Debian's ebook2cw; and speech
// from espeak-ng.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/cw/decoder.hpp"
#include "corvane/cw/morse.hpp"
#include "temp_dir.hpp"

namespace cw_test {

using namespace corvane::cw;

inline std::vector<float> sent(const std::string& text, double wpm, double pitch, double rate,
                               double lead_s = 2, double tail_s = 2) {
    auto sender = MorseSender::create(text, wpm, wpm, pitch, rate).value();
    std::vector<float> audio(static_cast<std::size_t>(lead_s * rate), 0.0f), buffer(4096);
    while (auto n = sender.fill(buffer))
        audio.insert(audio.end(), buffer.begin(), buffer.begin() + *n);
    audio.insert(audio.end(), static_cast<std::size_t>(tail_s * rate), 0.0f);
    return audio;
}

// The sender's element timing on an oscillator whose pitch moves linearly.
inline std::vector<float> drifting(const std::string& text, double wpm, double from_hz,
                                   double to_hz, double rate, double amplitude = 0.7) {
    auto sender = MorseSender::create(text, wpm, wpm, from_hz, rate).value();
    const double total = sender.total_seconds();
    std::vector<float> audio(static_cast<std::size_t>(2 * rate), 0.0f);
    double phase = 0, t = 0;
    const double edge = 0.005 * rate;
    for (const Element& e : sender.elements()) {
        const auto n = static_cast<std::size_t>(e.duration * rate);
        for (std::size_t i = 0; i < n; ++i, t += 1 / rate) {
            const double hz = from_hz + (to_hz - from_hz) * t / total;
            phase += 2 * M_PI * hz / rate;
            const double x = std::clamp(std::min<double>(i, n - 1 - i) / edge, 0.0, 1.0);
            const double env = 0.5 - 0.5 * std::cos(M_PI * x);
            audio.push_back(e.key_down ? static_cast<float>(amplitude * env * std::sin(phase))
                                       : 0.0f);
        }
    }
    audio.insert(audio.end(), static_cast<std::size_t>(2 * rate), 0.0f);
    return audio;
}

// The tools below write under $HOME (ebook2cw its settings, espeak-ng's
// sound library its runtime link): each run gives them its own folder. A
// test that makes their sound under a StandInHome sees that the home it
// stands in for stays as it was.
struct StandInHome {
    corvane::test::TempDir home{"cw-home"};
    std::optional<std::string> saved;
    StandInHome() {
        if (const char* was = std::getenv("HOME")) saved = was;
        ::setenv("HOME", home.path().c_str(), 1);
    }
    ~StandInHome() { saved ? ::setenv("HOME", saved->c_str(), 1) : ::unsetenv("HOME"); }
    StandInHome(const StandInHome&) = delete;
    StandInHome& operator=(const StandInHome&) = delete;
    bool untouched() const { return std::filesystem::is_empty(home.path()); }
};

// Morse audio made by ebook2cw (Ogg Vorbis), read back through sox as floats.
inline std::vector<float> ebook2cw(const std::string& text, int wpm, int pitch, int rate) {
    const corvane::test::TempDir dir;
    const std::string base = dir.path().string() + "/";
    std::ofstream(base + "in.txt") << text << "\n";
    const std::string make = "cd " + base + " && HOME=" + base + " ebook2cw -w " +
                             std::to_string(wpm) + " -e " + std::to_string(wpm) + " -f " +
                             std::to_string(pitch) + " -s " + std::to_string(rate) +
                             " -O -o out in.txt >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("ebook2cw failed");
    const std::string read =
        "sox " + base + "out0000.ogg -t f32 -c 1 -r " + std::to_string(rate) + " - 2>/dev/null";
    FILE* pipe = popen(read.c_str(), "r");
    std::vector<float> audio(static_cast<std::size_t>(2 * rate), 0.0f);
    float buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, sizeof(float), 4096, pipe)) > 0)
        audio.insert(audio.end(), buffer, buffer + n);
    pclose(pipe);
    audio.insert(audio.end(), static_cast<std::size_t>(2 * rate), 0.0f);
    return audio;
}

// Speech from espeak-ng, band-limited as a single-sideband receiver hears it
// (300..2700 Hz), with 1 s of silence before and 3 s after, its peak at `peak`.
inline std::vector<float> speech(const std::string& text, const std::string& voice, int speed,
                                 int pitch, int rate, double peak) {
    const corvane::test::TempDir dir;
    const std::string wav = dir.path().string() + "/speech.wav";
    const std::string make = "HOME=" + dir.path().string() + " espeak-ng -v " + voice + " -s " +
                             std::to_string(speed) + " -p " + std::to_string(pitch) + " -w " + wav +
                             " '" + text + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("espeak-ng failed");
    const std::string read = "sox " + wav + " -t f32 -c 1 -r " + std::to_string(rate) +
                             " - sinc 300-2700 pad 1 3 2>/dev/null";
    FILE* pipe = popen(read.c_str(), "r");
    std::vector<float> audio;
    float buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, sizeof(float), 4096, pipe)) > 0)
        audio.insert(audio.end(), buffer, buffer + n);
    pclose(pipe);
    float largest = 0;
    for (float v : audio)
        largest = std::max(largest, std::fabs(v));
    if (largest == 0) throw std::runtime_error("espeak-ng gave silence");
    for (float& v : audio)
        v = static_cast<float>(v * peak / largest);
    return audio;
}

inline std::string decode(const std::vector<float>& audio, std::uint32_t rate,
                          std::size_t block = 4096, double min_hz = 300, double max_hz = 2500) {
    CwDecoder decoder(rate, min_hz, max_hz);
    for (std::size_t i = 0; i < audio.size(); i += block) {
        decoder.process(
            std::span<const float>(audio.data() + i, std::min(block, audio.size() - i)));
    }
    return decoder.finish_text();
}

// Character error rate: edit distance over the reference length.
inline double cer(const std::string& reference, const std::string& got) {
    std::vector<std::size_t> row(got.size() + 1);
    for (std::size_t j = 0; j <= got.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= got.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == got[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return static_cast<double>(row[got.size()]) / static_cast<double>(reference.size());
}

}  // namespace cw_test
