#pragma once
// Shared helpers of the modem tests: frames, bursts, decoding.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "afsk/burst.hpp"
#include "afsk/hdlc.hpp"
#include "afsk/receiver.hpp"

namespace afsk::test {

// A valid AX.25 UI frame (without FCS) with the given address count and info.
inline std::vector<uint8_t> make_frame(std::mt19937& rng, int addresses, size_t info_len) {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<uint8_t> f;
    for (int a = 0; a < addresses; ++a) {
        const int len = 3 + static_cast<int>(rng() % 4);
        for (int c = 0; c < 6; ++c) {
            const char ch = c < len ? chars[rng() % 36] : ' ';
            f.push_back(static_cast<uint8_t>(ch << 1));
        }
        uint8_t ssid = static_cast<uint8_t>(0x60 | ((rng() % 16) << 1));
        if (a == addresses - 1) ssid |= 1;
        f.push_back(ssid);
    }
    f.push_back(0x03);
    f.push_back(0xF0);
    for (size_t i = 0; i < info_len; ++i)
        f.push_back(static_cast<uint8_t>(rng()));
    return f;
}

// count distinct frames: 2..4 addresses, info lengths spread over 0..max_info.
inline std::vector<std::vector<uint8_t>> make_frames(size_t count, uint32_t seed,
                                                     size_t max_info = 200) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < count; ++i) {
        const size_t info = count > 1 ? i * max_info / (count - 1) : max_info;
        frames.push_back(make_frame(rng, 2 + static_cast<int>(i % 3), info));
    }
    return frames;
}

// Bursts of `per_burst` frames with `gap` seconds of silence around each.
inline std::vector<float> make_audio(const std::vector<std::vector<uint8_t>>& frames,
                                     const ModemProfile& profile, uint32_t rate, unsigned fx25 = 0,
                                     size_t per_burst = 10, double gap = 0.1,
                                     KissParams params = {}, double amplitude = 0.5) {
    std::vector<float> audio(static_cast<size_t>(gap * rate), 0.0f);
    size_t bits = 0;
    for (const auto& f : frames)
        bits += f.size() * 10 + 200;
    audio.reserve(static_cast<size_t>(bits * (rate / profile.baud) + frames.size() * gap * rate));
    for (size_t i = 0; i < frames.size(); i += per_burst) {
        std::vector<std::vector<uint8_t>> group(
            frames.begin() + static_cast<std::ptrdiff_t>(i),
            frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), i + per_burst)));
        auto burst = build_burst(group, params, profile, fx25, rate, amplitude);
        audio.insert(audio.end(), burst.begin(), burst.end());
        audio.insert(audio.end(), static_cast<size_t>(gap * rate), 0.0f);
    }
    return audio;
}

// 1200-baud audio of the line levels in which level `bad` is sent as a blend
// of both tones, `right_share` of the one that was meant: a doubtful decision.
inline std::vector<float> with_blended_level(const std::vector<uint8_t>& levels, size_t bad,
                                             float right_share, uint32_t rate) {
    auto flipped = levels;
    flipped[bad] ^= 1;
    const auto right = modulate(levels, vhf1200(), rate, 0.5);
    const auto wrong = modulate(flipped, vhf1200(), rate, 0.5);
    auto audio = right;
    const size_t per_bit = rate / 1200;
    for (size_t i = bad * per_bit; i < (bad + 1) * per_bit; ++i)
        audio[i] = right_share * right[i] + (1.0f - right_share) * wrong[i];
    return audio;
}

// The configuration with the first-order bit clock of every front end. The
// weak and damaged fixtures of the repair and FX.25 rules were made with it:
// a clock that reads through their damage no longer tests those rules.
inline ModemConfig first_order_clock(ModemConfig config) {
    for (auto& p : config.front_ends) {
        p.clock_min_gap = 0.0;
        p.clock_rate_gain = 0.0;
    }
    for (auto& c : config.alongside)
        c = first_order_clock(std::move(c));
    return config;
}

// Feeds audio in blocks of about 20 ms and collects the delivered frames.
inline void decode_into(Receiver& rx, std::span<const float> audio,
                        std::vector<ReceivedFrame>& out) {
    const size_t block = std::max<size_t>(64, rx.input_rate() / 50);
    for (size_t i = 0; i < audio.size(); i += block) {
        const size_t n = std::min(block, audio.size() - i);
        auto r = rx.process_block(audio.subspan(i, n));
        for (auto& f : r.frames)
            out.push_back(std::move(f));
    }
}

inline std::vector<ReceivedFrame> decode_audio(Receiver& rx, std::span<const float> audio) {
    std::vector<ReceivedFrame> out;
    decode_into(rx, audio, out);
    return out;
}

// make_audio and decode_audio burst by burst, so that long runs stay small in memory.
inline std::vector<ReceivedFrame> send_and_decode(Receiver& rx,
                                                  const std::vector<std::vector<uint8_t>>& frames,
                                                  uint32_t rate, unsigned fx25 = 0,
                                                  size_t per_burst = 10, double gap = 0.1) {
    std::vector<ReceivedFrame> out;
    const std::vector<float> silence(static_cast<size_t>(gap * rate), 0.0f);
    decode_into(rx, silence, out);
    for (size_t i = 0; i < frames.size(); i += per_burst) {
        std::vector<std::vector<uint8_t>> group(
            frames.begin() + static_cast<std::ptrdiff_t>(i),
            frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), i + per_burst)));
        auto burst = build_burst(group, KissParams{}, rx.profile(), fx25, rate, 0.5);
        decode_into(rx, burst, out);
        decode_into(rx, silence, out);
    }
    return out;
}

// One AX.25 address: call sign padded with spaces, SSID byte with the end bit.
inline std::vector<uint8_t> address(const std::string& call, int ssid, bool last) {
    std::vector<uint8_t> a;
    for (size_t i = 0; i < 6; ++i) {
        a.push_back(static_cast<uint8_t>((i < call.size() ? call[i] : ' ') << 1));
    }
    a.push_back(static_cast<uint8_t>(0x60 | (ssid << 1) | (last ? 1 : 0)));
    return a;
}

// A UI frame from "DEST" to "SRC" with the given info text.
inline std::vector<uint8_t> ui_frame(const std::string& info, const std::string& dest = "APRS",
                                     const std::string& src = "N0CALL") {
    auto f = address(dest, 0, false);
    auto s = address(src, 1, true);
    f.insert(f.end(), s.begin(), s.end());
    f.push_back(0x03);
    f.push_back(0xF0);
    f.insert(f.end(), info.begin(), info.end());
    return f;
}

// Feeds bits (before NRZI) to a decoder as line levels, each with confidence c.
struct BitFeeder {
    bool level = true;
    void feed(Decoder& d, const std::vector<uint8_t>& bits, std::vector<DeliveredFrame>& out,
              float c = 1.0f) {
        for (uint8_t b : bits) {
            if (b == 0) level = !level;
            decode_bit(d, level, c, out);
        }
    }
};

inline std::vector<uint8_t> flag_bits(int count) {
    std::vector<uint8_t> v;
    for (int i = 0; i < count; ++i) {
        for (int b = 0; b < 8; ++b)
            v.push_back((0x7E >> b) & 1);
    }
    return v;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The filters' reference: a Hamming-windowed sinc low-pass as textbooks write
// it, h[n] = w[n] 2fc sinc(2fc (n - M/2)) with w[n] = 0.54 - 0.46 cos(2 pi n / M),
// scaled to unity gain at 0 Hz; cutoff fc in cycles per sample. An even tap
// count gains one tap, as the modem's filters do.
inline std::vector<double> windowed_sinc_lowpass(uint64_t taps, double fc) {
    const uint64_t n = taps % 2 == 1 ? taps : taps + 1;
    const double m = static_cast<double>(n - 1), pi = std::numbers::pi;
    auto sinc = [&](double x) { return x == 0 ? 1.0 : std::sin(pi * x) / (pi * x); };
    std::vector<double> h;
    double sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const double w = n == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2 * pi * i / m);
        h.push_back(w * 2 * fc * sinc(2 * fc * (i - m / 2)));
        sum += h.back();
    }
    for (double& t : h)
        t /= sum;
    return h;
}

}  // namespace afsk::test
