#pragma once
// Transmit bursts: frame bits (HDLC or FX.25), NRZI and AFSK modulation,
// each a separate step.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "afsk/fx25.hpp"
#include "afsk/kiss.hpp"
#include "afsk/profile.hpp"

namespace afsk {

struct FlagCounts {
    uint32_t head = 0;
    uint32_t tail = 0;
};

FlagCounts flag_counts(const KissParams& params, double baud, bool fx25);

// A payload's HDLC bits, one byte (0 or 1) per bit: payload and FCS, least
// significant bit first, stuffed; no flags.
std::vector<uint8_t> frame_bits(std::span<const uint8_t> payload);

// The FX.25 code for a burst whose longest frame bit string fills
// longest_bytes bytes, or nullptr when the burst goes out plain.
const Fx25Code* choose_fx25_code(size_t longest_bytes, unsigned check_bytes_setting);

// The n-byte code block for one frame's bit string (flag, frame, flag).
std::vector<uint8_t> fx25_block(const Fx25Code& code, const std::vector<uint8_t>& bit_string);

// The whole burst's bits before NRZI: flags and frames, or tagged FX.25 blocks.
std::vector<uint8_t> burst_bits(const std::vector<std::vector<uint8_t>>& frames,
                                const KissParams& params, const ModemProfile& profile,
                                unsigned fx25_check_bytes);

// burst_bits(...).size(), counted without building the bits.
size_t burst_bit_count(const std::vector<std::vector<uint8_t>>& frames, const KissParams& params,
                       const ModemProfile& profile, unsigned fx25_check_bytes);

// Line levels: starts at 1, every 0 bit toggles.
std::vector<uint8_t> nrzi(const std::vector<uint8_t>& bits);

// Phase-continuous AFSK with 2 ms raised-cosine edges.
std::vector<float> modulate(const std::vector<uint8_t>& levels, const ModemProfile& profile,
                            uint32_t output_rate, double amplitude);

// burst_bits, nrzi and modulate in one.
std::vector<float> build_burst(const std::vector<std::vector<uint8_t>>& frames,
                               const KissParams& params, const ModemProfile& profile,
                               unsigned fx25_check_bytes, uint32_t output_rate, double amplitude);

// The keyed-time limit of a burst: its length plus 3 s, within min_limit..600 s.
double burst_keying_limit(double burst_seconds, double min_limit_seconds = 15.0);

}  // namespace afsk
