/*
 * Turns frames into transmit audio. burst_bits lays out head flags, then each frame's bit-stuffed
 * payload and FCS, then tail flags; with FX.25 check bytes and a code that fits, each frame
 * instead becomes a 64-bit tag followed by its code block. nrzi maps those bits to tone levels,
 * and modulate synthesizes a phase-continuous two-tone signal with tapered edges. burst_bit_count
 * repeats burst_bits' layout arithmetic without building the bits, so the two must change
 * together. flag_counts turns the KISS delays into whole flags.
 */
#include "afsk/burst.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "afsk/ax25.hpp"

namespace afsk {

namespace {

constexpr uint8_t kFlag = 0x7E;

// One vector element per bit, each 0 or 1, least significant bit first.
void push_byte_bits(std::vector<uint8_t>& out, uint8_t byte) {
    for (int i = 0; i < 8; ++i)
        out.push_back((byte >> i) & 1);
}

void push_flags(std::vector<uint8_t>& out, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        push_byte_bits(out, kFlag);
}

// Payload and FCS, least significant bit first, a 0 after every five 1s;
// each bit goes to `put`.
template <class Put>
void stuff(std::span<const uint8_t> payload, Put put) {
    const uint16_t fcs = ax25_fcs(payload.data(), payload.size());
    const uint8_t tail[2] = {static_cast<uint8_t>(fcs & 0xFF), static_cast<uint8_t>(fcs >> 8)};
    // Counts consecutive 1s across byte boundaries, FCS included, so a run of five that spans two
    // bytes is still stuffed; the inserted 0 restarts the count.
    int ones = 0;
    auto byte = [&](uint8_t b) {
        for (int i = 0; i < 8; ++i) {
            const uint8_t bit = (b >> i) & 1;
            put(bit);
            if (bit) {
                if (++ones == 5) {
                    put(0);
                    ones = 0;
                }
            } else {
                ones = 0;
            }
        }
    };
    for (uint8_t b : payload)
        byte(b);
    // FCS goes low byte first.
    byte(tail[0]);
    byte(tail[1]);
}

void push_stuffed(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
    stuff(payload, [&](uint8_t bit) { out.push_back(bit); });
}

// The number of bits push_stuffed would append, counted without storing them.
size_t stuffed_count(std::span<const uint8_t> payload) {
    size_t n = 0;
    stuff(payload, [&](uint8_t) { ++n; });
    return n;
}

// Rounds up, e.g. 25 over 8 gives 4; the result is cut to 32 bits.
uint32_t ceil_div(uint64_t a, uint64_t b) {
    return static_cast<uint32_t>((a + b - 1) / b);
}

}  // namespace

FlagCounts flag_counts(const KissParams& params, double baud, bool fx25) {
    // Baud in hundreds, rounded: 1200 baud gives 12, the bits sent per 10 ms unit. With txdelay 30
    // that is 360 bits, so 45 head flags.
    const uint64_t r = static_cast<uint64_t>(std::llround(baud / 100.0));
    FlagCounts c;
    c.head = std::max<uint32_t>(1, ceil_div(params.txdelay * r, 8));
    const uint32_t t = ceil_div(params.txtail * r, 8);
    // At least two tail flags with FX.25 and at least one without, whatever txtail is.
    c.tail = std::max<uint32_t>(fx25 ? 2 : 1, t);
    return c;
}

std::vector<uint8_t> frame_bits(std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve((payload.size() + 2) * 10);
    push_stuffed(out, payload);
    return out;
}

const Fx25Code* choose_fx25_code(size_t longest_bytes, unsigned setting) {
    // Tries the largest check-byte count not above the setting first. Among codes with that count
    // it takes the smallest n whose k holds the longest frame. Null means no code fits, and the
    // callers then send plain frames.
    for (unsigned count : {64u, 32u, 16u}) {
        if (count > setting) continue;
        const Fx25Code* best = nullptr;
        for (const Fx25Code& c : fx25_codes()) {
            if (static_cast<unsigned>(c.n - c.k) != count || c.k < longest_bytes) continue;
            if (best == nullptr || c.n < best->n) best = &c;
        }
        if (best != nullptr) return best;
    }
    return nullptr;
}

// Packs the bits least significant first, pads the rest of k with flag bits and then whole flags,
// and only then runs fx25_parity over the block.
std::vector<uint8_t> fx25_block(const Fx25Code& code, const std::vector<uint8_t>& bits) {
    std::vector<uint8_t> block(code.n, 0);
    const size_t whole = bits.size() / 8;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) block[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    size_t next = whole;
    if (bits.size() % 8 != 0) {
        // The rest of the last byte carries the matching bits of a flag.
        for (size_t p = bits.size() % 8; p < 8; ++p)
            block[whole] |= kFlag & (1u << p);
        next = whole + 1;
    }
    for (size_t i = next; i < code.k; ++i)
        block[i] = kFlag;
    fx25_parity(code, block.data());
    return block;
}

std::vector<uint8_t> burst_bits(const std::vector<std::vector<uint8_t>>& frames,
                                const KissParams& params, const ModemProfile& profile,
                                unsigned fx25_check_bytes) {
    std::vector<uint8_t> out;
    if (fx25_check_bytes != 0) {
        std::vector<std::vector<uint8_t>> strings;
        size_t longest = 0;
        for (const auto& f : frames) {
            // Each frame is stuffed between its own opening and closing flag. Its length in bytes
            // is rounded up to pick a code.
            std::vector<uint8_t> s;
            push_byte_bits(s, kFlag);
            push_stuffed(s, f);
            push_byte_bits(s, kFlag);
            longest = std::max(longest, (s.size() + 7) / 8);
            strings.push_back(std::move(s));
        }
        if (const Fx25Code* code = choose_fx25_code(longest, fx25_check_bytes)) {
            const FlagCounts fc = flag_counts(params, profile.baud, true);
            push_flags(out, fc.head);
            for (const auto& s : strings) {
                // Every frame gets its own 64-bit tag, least significant bit first, and its own
                // block.
                for (int i = 0; i < 64; ++i)
                    out.push_back((code->tag >> i) & 1);
                for (uint8_t b : fx25_block(*code, s))
                    push_byte_bits(out, b);
            }
            push_flags(out, fc.tail);
            return out;
        }
    }
    const FlagCounts fc = flag_counts(params, profile.baud, false);
    push_flags(out, fc.head);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Plain frames share one flag between them; the head flags open the first frame and the
        // tail flags close the last.
        if (i > 0) push_flags(out, 1);
        push_stuffed(out, frames[i]);
    }
    push_flags(out, fc.tail);
    return out;
}

size_t burst_bit_count(const std::vector<std::vector<uint8_t>>& frames, const KissParams& params,
                       const ModemProfile& profile, unsigned fx25_check_bytes) {
    if (fx25_check_bytes != 0) {
        size_t longest = 0;
        for (const auto& f : frames)
            longest = std::max(longest, (16 + stuffed_count(f) + 7) / 8);
        if (const Fx25Code* code = choose_fx25_code(longest, fx25_check_bytes)) {
            const FlagCounts fc = flag_counts(params, profile.baud, true);
            // 64 tag bits plus n bytes per frame, independent of the frame's length.
            return 8 * (size_t{fc.head} + fc.tail) + frames.size() * (64 + 8 * size_t{code->n});
        }
    }
    const FlagCounts fc = flag_counts(params, profile.baud, false);
    size_t n = 8 * (size_t{fc.head} + fc.tail);
    for (size_t i = 0; i < frames.size(); ++i)
        n += (i > 0 ? 8 : 0) + stuffed_count(frames[i]);
    return n;
}

std::vector<uint8_t> nrzi(const std::vector<uint8_t>& bits) {
    std::vector<uint8_t> levels(bits.size());
    // A 0 toggles the level and a 1 keeps it. The level starts at 1, so a leading 0 is sent at
    // level 0.
    uint8_t level = 1;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == 0) level ^= 1;
        levels[i] = level;
    }
    return levels;
}

std::vector<float> modulate(const std::vector<uint8_t>& levels, const ModemProfile& profile,
                            uint32_t output_rate, double amplitude) {
    if (levels.empty() || output_rate == 0) return {};
    const double rate = static_cast<double>(output_rate);
    const double s = rate / profile.baud;
    // Samples per bit may be fractional; e.g. 48000 Hz at 1200 baud gives 40, and the total is
    // rounded up.
    const size_t n = static_cast<size_t>(std::ceil(static_cast<double>(levels.size()) * s));
    std::vector<float> out(n);
    const double two_pi = 2.0 * std::numbers::pi;
    const double step_mark = two_pi * profile.mark_hz / rate;
    const double step_space = two_pi * profile.space_hz / rate;
    const double per_sample = 1.0 / s;
    double phase = 0.0;
    double fraction = 0.0;
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(std::sin(phase) * amplitude);
        // The phase carries on from sample to sample, so switching tones makes no jump; level 1
        // selects the mark tone.
        phase += levels[pos] ? step_mark : step_space;
        if (phase >= two_pi) phase -= two_pi;
        fraction += per_sample;
        // The fraction accumulator moves to the next level once per bit time. pos stops at the
        // last level, so samples added by rounding up repeat it.
        if (fraction >= 1.0) {
            fraction -= 1.0;
            if (pos + 1 < levels.size()) ++pos;
        }
    }
    // Raised-cosine taper over up to 2 ms at each end, but never more than half the samples: 96
    // samples at 48000 Hz. The first and last samples become 0.
    const size_t m = std::min<size_t>(n / 2, static_cast<size_t>(2.0 * rate / 1000.0));
    for (size_t i = 0; i < m; ++i) {
        const double w = 0.5 - 0.5 * std::cos(static_cast<double>(i) * std::numbers::pi /
                                              static_cast<double>(m));
        out[i] = static_cast<float>(out[i] * w);
        out[n - 1 - i] = static_cast<float>(out[n - 1 - i] * w);
    }
    return out;
}

std::vector<float> build_burst(const std::vector<std::vector<uint8_t>>& frames,
                               const KissParams& params, const ModemProfile& profile,
                               unsigned fx25_check_bytes, uint32_t output_rate, double amplitude) {
    return modulate(nrzi(burst_bits(frames, params, profile, fx25_check_bytes)), profile,
                    output_rate, amplitude);
}

// The burst's length plus 3 s, no less than min_limit_seconds and no more than 600 s.
double burst_keying_limit(double burst_seconds, double min_limit_seconds) {
    return std::min(600.0, std::max(min_limit_seconds, burst_seconds + 3.0));
}

}  // namespace afsk
