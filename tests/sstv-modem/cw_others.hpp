#pragma once
// Sounds a CW listener hears that are no Morse, made from fixed seeds: a
// voice, PSK31, RTTY, a beacon's keyed carrier and an FT8-like signal. Each
// has a peak of about 1 unless a level is given.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace cw_test {

// A two-pole resonator at `hz` with bandwidth `bw`, gain about 1 at its peak.
struct Resonator {
    double a1 = 0, a2 = 0, g = 0, y1 = 0, y2 = 0;
    void set(double hz, double bw, double rate) {
        const double r = std::exp(-M_PI * bw / rate);
        a1 = 2 * r * std::cos(2 * M_PI * hz / rate);
        a2 = -r * r;
        g = 1 - r;
    }
    double push(double x) {
        const double y = g * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// A voice-like sound: a glottal pulse train gliding between 100 and 200 Hz,
// through three formants that move syllable by syllable, in syllables of
// 120-300 ms with short pauses between words.
inline std::vector<float> voice_like(double seconds, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n, 0.0f);
    Resonator f1, f2, f3;
    double phase = 0;
    const double base = 100 + 70 * u(rng);
    std::size_t i = 0;
    while (i < n) {
        const double length = 0.12 + 0.18 * u(rng);
        const auto m = std::min(n - i, static_cast<std::size_t>(length * rate));
        f1.set(300 + 500 * u(rng), 90, rate);
        f2.set(900 + 1300 * u(rng), 120, rate);
        f3.set(2200 + 700 * u(rng), 160, rate);
        const double from = base * (0.9 + 0.3 * u(rng)), to = base * (0.9 + 0.3 * u(rng));
        for (std::size_t k = 0; k < m; ++k, ++i) {
            const double t = static_cast<double>(k) / static_cast<double>(m);
            const double f0 = std::min(200.0, from + (to - from) * t);
            phase += f0 / rate;
            double pulse = 0;
            if (phase >= 1) {
                phase -= 1;
                pulse = 1;
            }
            const double env = std::sin(M_PI * t);
            const double y = f1.push(pulse) + 0.6 * f2.push(pulse) + 0.3 * f3.push(pulse);
            out[i] = static_cast<float>(env * y);
        }
        if (u(rng) < 0.3) i += static_cast<std::size_t>((0.1 + 0.2 * u(rng)) * rate);
    }
    float peak = 0;
    for (float v : out)
        peak = std::max(peak, std::fabs(v));
    if (peak > 0)
        for (float& v : out)
            v /= peak;
    return out;
}

// A voice-like sound whose RMS stands `db` over that of a call's marks (a
// 0.7 sine).
inline std::vector<float> voice_at(double seconds, unsigned seed, double db, double rate) {
    auto voice = voice_like(seconds, rate, seed);
    double power = 0;
    for (float v : voice)
        power += static_cast<double>(v) * v;
    const double gain = 0.7 / std::sqrt(2.0) * std::pow(10.0, db / 20) /
                        std::sqrt(power / static_cast<double>(voice.size()));
    for (float& v : voice)
        v = static_cast<float>(v * gain);
    return voice;
}

// PSK31: BPSK at 31.25 Bd, a raised-cosine amplitude dip at each phase
// reversal, random bits.
inline std::vector<float> psk31(double seconds, double hz, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    const auto n = static_cast<std::size_t>(seconds * rate);
    const double symbol = rate / 31.25;
    std::vector<float> out(n);
    double sign = 1, next = 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(i) / symbol;
        const auto k = static_cast<std::size_t>(s);
        if (i == 0 || static_cast<std::size_t>((static_cast<double>(i) - 1) / symbol) != k) {
            sign = next;
            next = (rng() & 1) ? -sign : sign;  // a 0 bit reverses the phase
        }
        const double f = s - static_cast<double>(k);
        // Between two symbols of opposite sign the amplitude passes through 0.
        const double a = sign == next ? sign : sign * std::cos(M_PI * f);
        out[i] = static_cast<float>(a * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    }
    return out;
}

// RTTY: continuous-phase FSK at 45.45 Bd, 170 Hz shift, random 5-bit
// characters with start and 1.5 stop bits.
inline std::vector<float> rtty(double seconds, double mark_hz, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    const auto n = static_cast<std::size_t>(seconds * rate);
    const double bit = rate / 45.45;
    std::vector<bool> bits;
    while (static_cast<double>(bits.size()) * bit < static_cast<double>(n) + 8 * bit) {
        bits.push_back(false);
        for (int b = 0; b < 5; ++b)
            bits.push_back(rng() & 1);
        bits.push_back(true);
        bits.push_back(true);  // one and a half stop bits, as two half-length ones
    }
    std::vector<float> out(n);
    double phase = 0, t = 0;
    std::size_t b = 0;
    double until = bit;
    for (std::size_t i = 0; i < n; ++i) {
        const bool is_mark = bits[b];
        phase += 2 * M_PI * (is_mark ? mark_hz : mark_hz - 170) / rate;
        out[i] = static_cast<float>(std::sin(phase));
        t += 1;
        if (t >= until) {
            ++b;
            // The second stop half is half a bit long.
            until += (b % 8 == 7) ? bit / 2 : bit;
        }
    }
    return out;
}

// A beacon's carrier keyed slowly: `on_s` on, then 0.5-3 s off, with 5 ms
// edges.
inline std::vector<float> keyed_carrier(double seconds, double hz, double on_s, double rate,
                                        unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> off(0.5, 3);
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n, 0.0f);
    const double edge = 0.005 * rate;
    std::size_t i = static_cast<std::size_t>(off(rng) * rate);
    while (i < n) {
        const auto m = static_cast<std::size_t>(on_s * rate);
        for (std::size_t k = 0; k < m && i + k < n; ++k) {
            const double x = std::clamp(std::min<double>(k, m - 1 - k) / edge, 0.0, 1.0);
            out[i + k] = static_cast<float>((0.5 - 0.5 * std::cos(M_PI * x)) *
                                            std::sin(2 * M_PI * hz * double(i + k) / rate));
        }
        i += m + static_cast<std::size_t>(off(rng) * rate);
    }
    return out;
}

// FT8-like: 8-FSK with 6.25 Hz spacing at 6.25 Bd from `base_hz`, 12.6 s
// transmissions in 15 s slots.
inline std::vector<float> ft8_like(double seconds, double base_hz, double rate, unsigned seed) {
    std::mt19937 rng(seed);
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n, 0.0f);
    const double symbol = rate / 6.25;
    double phase = 0;
    int tone = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double in_slot = std::fmod(static_cast<double>(i) / rate, 15.0);
        if (in_slot < 0.5 || in_slot > 13.1) {
            phase = 0;
            continue;
        }
        if (std::fmod(static_cast<double>(i), symbol) < 1) tone = static_cast<int>(rng() % 8);
        phase += 2 * M_PI * (base_hz + 6.25 * tone) / rate;
        out[i] = static_cast<float>(std::sin(phase));
    }
    return out;
}

// Adds `other` scaled to `gain` onto `audio` from sample `at` on.
inline void mix(std::vector<float>& audio, const std::vector<float>& other, double gain,
                std::size_t at = 0) {
    if (audio.size() < at + other.size()) audio.resize(at + other.size(), 0.0f);
    for (std::size_t i = 0; i < other.size(); ++i)
        audio[at + i] += static_cast<float>(gain * other[i]);
}

}  // namespace cw_test
