#pragma once
// Helpers shared by the SSTV and CW tests: the mode fixture, pictures, audio
// made by the encoder, noise made by sox, and a receiver that runs the decoder.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/sstv/decoder.hpp"
#include "corvane/sstv/encoder.hpp"
#include "corvane/sstv/filters.hpp"
#include "corvane/sstv/mode.hpp"

namespace sstv_test {

using namespace corvane::sstv;

inline std::string fixture_text() {
    std::ifstream in(SSTV_FIXTURE_DIR "/modes.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<SstvMode> fixture_modes() {
    return parse_mode_tables(fixture_text()).value();
}

inline SstvMode fixture_mode(const std::string& name) {
    return find_mode(fixture_text(), name).value();
}

// A picture with smooth gradients and a few hard edges, so that both the level
// scale and the timing show in the PSNR.
inline std::vector<std::uint32_t> test_picture(std::int64_t width, std::int64_t height) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width * height));
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            auto r = static_cast<std::uint32_t>(255 * x / (width - 1));
            auto g = static_cast<std::uint32_t>(255 * y / (height - 1));
            auto b =
                static_cast<std::uint32_t>(((x * 4 / width) + (y * 4 / height)) % 2 ? 220 : 40);
            pixels[y * width + x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
    return pixels;
}

// A dark picture in a frame `frame_px` wide, white unless told.
inline std::vector<std::uint32_t> framed_picture(std::int64_t width, std::int64_t height,
                                                 std::int64_t frame_px = 1,
                                                 std::uint32_t frame = 0xFFFFFFFFu) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width * height));
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            const bool in_frame = std::min({x, y, width - 1 - x, height - 1 - y}) < frame_px;
            pixels[y * width + x] = in_frame ? frame : 0xFF202020u;
        }
    }
    return pixels;
}

inline std::vector<float> encode(const SstvMode& mode, const std::vector<std::uint32_t>& pixels,
                                 double rate) {
    auto encoder = Encoder::create(mode, pixels, rate);
    std::vector<float> out;
    std::vector<float> buffer(4096);
    while (auto n = encoder->fill(buffer))
        out.insert(out.end(), buffer.begin(), buffer.begin() + *n);
    return out;
}

// The picture's sound with a second of silence before and after, as a
// receiver that was already listening hears it.
inline std::vector<float> encode_with_silence(const SstvMode& mode,
                                              const std::vector<std::uint32_t>& pixels,
                                              std::uint32_t rate) {
    auto audio = encode(mode, pixels, rate);
    audio.insert(audio.begin(), rate, 0.0f);
    audio.insert(audio.end(), rate, 0.0f);
    return audio;
}

// White noise from sox with its fixed seed, scaled so that the signal power over
// the noise power in a 2500 Hz band is `snr_db` (signal power of a 0.7 sine).
inline std::vector<float> sox_noise(std::size_t count, double rate, double snr_db,
                                    double signal_power = 0.245) {
    const std::string command = "sox -R -n -r " + std::to_string(static_cast<long>(rate)) +
                                " -t f32 - synth " + std::to_string(count / rate + 1) +
                                " whitenoise 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("sox did not start");
    std::vector<float> noise(count);
    const std::size_t got = std::fread(noise.data(), sizeof(float), count, pipe);
    pclose(pipe);
    if (got != count) throw std::runtime_error("sox gave too few samples");
    double power = 0;
    for (float v : noise)
        power += static_cast<double>(v) * v;
    power /= static_cast<double>(count);
    const double band_power = signal_power / std::pow(10.0, snr_db / 10.0);
    const double total_power = band_power * (rate / 2.0) / 2500.0;
    const double scale = std::sqrt(total_power / power);
    for (float& v : noise)
        v = static_cast<float>(v * scale);
    return noise;
}

// Gaussian white noise of a given RMS level from a seeded generator, so that
// one case can be run with several noise draws.
inline std::vector<float> white_noise(std::size_t count, double rms, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal(0.0, rms);
    std::vector<float> noise(count);
    for (float& v : noise)
        v = static_cast<float>(normal(generator));
    return noise;
}

// Seeded noise at `snr_db` in a 2500 Hz band, as add_noise below.
inline void add_seeded_noise(std::vector<float>& signal, double rate, double snr_db, unsigned seed,
                             double signal_power = 0.245) {
    const double band_power = signal_power / std::pow(10.0, snr_db / 10.0);
    const double rms = std::sqrt(band_power * (rate / 2.0) / 2500.0);
    const auto noise = white_noise(signal.size(), rms, seed);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] += noise[i];
}

inline void add_noise(std::vector<float>& signal, double rate, double snr_db) {
    const auto noise = sox_noise(signal.size(), rate, snr_db);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] += noise[i];
}

// Resamples by linear interpolation: the sender's clock runs `factor` slow or fast.
inline std::vector<float> stretch(const std::vector<float>& in, double factor) {
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(in.size()) * factor));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double x = static_cast<double>(i) / factor;
        const std::size_t j = static_cast<std::size_t>(x);
        const double f = x - static_cast<double>(j);
        const float a = in[std::min(j, in.size() - 1)];
        const float b = in[std::min(j + 1, in.size() - 1)];
        out[i] = static_cast<float>(a + (b - a) * f);
    }
    return out;
}

// Moves every frequency up by `hz` (a single-sideband shift through the
// analytic signal of a Hilbert FIR).
inline std::vector<float> shift(const std::vector<float>& in, double rate, double hz) {
    const int half = 64;
    std::vector<double> h(2 * half + 1, 0.0);
    for (int n = -half; n <= half; ++n) {
        if (n % 2 != 0) {
            const double w = 0.54 + 0.46 * std::cos(M_PI * n / half);
            h[n + half] = 2.0 / (M_PI * n) * w;
        }
    }
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        double im = 0;
        for (int k = -half; k <= half; ++k) {
            const std::int64_t j = static_cast<std::int64_t>(i) - k;
            if (j >= 0 && j < static_cast<std::int64_t>(in.size()) && h[k + half] != 0) {
                im += h[k + half] * in[j];
            }
        }
        const double re = in[i];
        const double phase = 2 * M_PI * hz * static_cast<double>(i) / rate;
        out[i] = static_cast<float>(re * std::cos(phase) - im * std::sin(phase));
    }
    return out;
}

struct Outcome {
    std::vector<Picture> finished;
    int announced = 0;
    int progress = 0;
};

// The demodulator and decoder as the receive loop runs them: one step per block,
// then the held picture finished as interrupted.
inline Outcome receive(const std::vector<SstvMode>& modes, const std::vector<float>& audio,
                       std::uint32_t rate, std::size_t block = 4096, bool interrupt = true,
                       ScanReading reading = ScanReading::chosen) {
    Outcome outcome;
    FmDemodulator demod(rate);
    PictureHooks hooks;
    hooks.announce = [&](const Picture&) { ++outcome.announced; };
    hooks.progress = [&](const Picture&) { ++outcome.progress; };
    hooks.finish = [&](Picture& p) { outcome.finished.push_back(std::move(p)); };
    Decoder decoder(modes, demod.out_rate(), hooks);
    decoder.set_reading(reading);
    std::vector<FmOutput> out;
    for (std::size_t i = 0; i < audio.size(); i += block) {
        const std::size_t n = std::min(block, audio.size() - i);
        out.clear();
        demod.process(std::span<const float>(audio.data() + i, n), out);
        decoder.append(out);
        decoder.step();
    }
    if (interrupt) decoder.finish_current(PictureState::interrupted);
    return outcome;
}

inline double psnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int s = 0; s < 24; s += 8) {
            const double d = static_cast<double>((a[i] >> s) & 0xFF) - ((b[i] >> s) & 0xFF);
            se += d * d;
        }
    }
    const double mse = se / (3.0 * static_cast<double>(a.size()));
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The PSNR of one pixel column over all rows.
inline double column_psnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                          std::int64_t width, std::int64_t x) {
    std::vector<std::uint32_t> ca, cb;
    for (std::size_t i = static_cast<std::size_t>(x); i < a.size(); i += width) {
        ca.push_back(a[i]);
        cb.push_back(b[i]);
    }
    return psnr(ca, cb);
}

}  // namespace sstv_test
