#pragma once
// One AFSK demodulator front end: DC blocker, anti-alias low-pass and
// decimation, emphasis, band-pass, tone correlators at one or more offsets,
// and behind them one discriminator, slicer and bit clock per decoder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "afsk/hdlc.hpp"
#include "afsk/profile.hpp"

namespace afsk {

// A decoder whose bit clock fired, with its decision.
struct Fired {
    uint32_t decoder;
    bool level;
    float confidence;
};

struct FrontEnd {
    FrontEndProfile profile;
    double baud = 0.0;
    uint64_t decimation = 1;
    double rate = 0.0;  // after decimation
    uint64_t window_len = 0;
    size_t slices = 0;
    size_t offsets = 0;
    std::vector<float> lowpass_taps;
    std::vector<float> band_taps;  // empty: no band-pass
    // Tone tables: for offset j and ring position k the four values mark cos,
    // mark sin, space cos, space sin at [(j * window_len + k) * 4].
    std::vector<float> tones;
    std::vector<float> mark_energy;
    std::vector<float> space_energy;
    std::vector<float> quality;
    float quality_rate = 0.0f;
    double clock_step = 0.0;
    float signal_level = 0.0f;
    uint64_t centre = 0;

    // Per decoder, decoder d using slice d % slices and offset d / slices.
    std::vector<float> gain;
    std::vector<float> disc;
    std::vector<float> peak;
    std::vector<float> valley;
    std::vector<double> phase;
    std::vector<double> drift;  // clock rate above nominal, per sample
    std::vector<double> since;  // bits since the last level change that moved the clock
    std::vector<uint8_t> level;
    std::vector<Decoder> decoders;

    // Signal path state. Delay lines are stored twice over so that the
    // oldest-first window is always one contiguous run.
    std::vector<float> lowpass_rev;
    std::vector<float> lowpass_line;
    size_t lowpass_index = 0;
    uint64_t decimation_count = 0;
    std::vector<float> band_rev;
    std::vector<float> band_line;
    size_t band_index = 0;
    std::vector<float> ring;
    size_t ring_index = 0;
    std::vector<float> emphasis_state;
    std::vector<Fired> fired;
    uint64_t samples = 0;           // input samples taken
    std::vector<FrameSpan> closed;  // frames its decoders closed; the receiver empties it
    // What each decoder read of the frames it closed, kept while its
    // decoders repair; the receiver empties it.
    bool keep_readings = false;
    bool keep_levels = false;  // with the levels, for combining
    std::vector<FrameReading> readings;
    std::shared_ptr<Fx25Memo> fx25_memo;  // its decoders' memo, when a receiver shares one
    float dc_last_in = 0.0f;
    float dc_last_out = 0.0f;
};

FrontEnd build_front_end(const FrontEndProfile& fp, const ModemProfile& profile,
                         const ModemConfig& config, uint32_t input_rate);

// One input sample; frames the decoders deliver are appended to out.
void feed(FrontEnd& fe, float x, std::vector<DeliveredFrame>& out);
// The same for a run of samples.
void feed_block(FrontEnd& fe, const float* x, size_t n, std::vector<DeliveredFrame>& out);

// The offset estimate of the last quality values (the offset alone when there is one).
double offset_estimate(const FrontEnd& fe);

}  // namespace afsk
