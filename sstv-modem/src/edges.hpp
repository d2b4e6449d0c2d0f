#pragma once
// Reading a picture's edges where the track is noisy: the pixels within the
// demodulator's smear of a segment's edges, and the first and last column down
// the lines.

#include <cstdint>
#include <span>

#include "corvane/sstv/decoder.hpp"

namespace corvane::sstv {

// The spread (Hz) from which, about 10 dB SNR and below, the demodulator's
// clicks make a mended pixel far noisier than the spread alone tells.
inline constexpr double kClickHz = 125;

// One segment's line as the edge reading sees it.
struct EdgeLine {
    std::int64_t guard;  // pixels within the smear at either edge
    double spread_hz;    // of the track inside the sync pulses around the scan
    double samples;      // track samples in one pixel
    // Nothing known follows the last pixel (the picture's last scan).
    bool open_end;
    // A porch or separator tone lies before the first pixel, after the last:
    // not a sync, nor another colour's pixels.
    bool tone_before = false, tone_after = false;
    // A sync pulse lies before the first pixel, after the last.
    bool sync_before = false, sync_after = false;
};

// Reads the `guard` pixels at either end of `plain` (measured, Hz) from their
// mended readings in `mended`, as far as they stand out from the pixels beyond
// the smear on this line or on the lines above, kept in `above` for line
// `row`. At an open end `mended` takes the reading too.
void read_edges(std::span<float> plain, std::span<float> mended, const EdgeLine& line,
                std::int64_t row, EdgeLeans& above);

// Smooths the first and last pixel of the picture's rows with those of the
// rows above and below, once rows lo to hi are composed: each as far as the
// track was too noisy to mend it (`noisy`, 0 steady to 1 noisy), and each row
// beside only as far as it differs by about `bound` levels or less.
void smooth_edge_columns(Picture& picture, std::int64_t lo, std::int64_t hi, float noisy,
                         float bound);

// A level on the 0..255 scale, rounded and clamped.
std::uint32_t to_byte(double value);

}  // namespace corvane::sstv
