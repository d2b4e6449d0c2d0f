#pragma once
// The front end shared by the SSTV receiver and the CW decoder: a windowed-sinc
// low-pass, a decimator towards 12 kHz, and the FM demodulator of the SSTV band.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::sstv {

// Hamming-windowed sinc with unit gain at 0 Hz; n | 1 taps, fc = cut-off / rate.
std::vector<float> lowpass_taps(std::uint64_t n, double fc);

// Decimation factor towards 12 kHz: max(1, round(rate / 12000)).
std::uint64_t decimation_factor(std::uint32_t rate);

class LowPassDecimator {
  public:
    LowPassDecimator(std::uint32_t rate, double cutoff_hz);

    // One output per `factor()` inputs.
    std::optional<float> push(float sample);

    std::uint64_t factor() const { return factor_; }
    double out_rate() const { return out_rate_; }

  private:
    std::vector<float> taps_;
    std::vector<float> history_;
    std::uint64_t factor_;
    double out_rate_;
    std::uint64_t position_ = 0;
    std::uint64_t counter_ = 0;
};

struct FmOutput {
    float hz;  // instantaneous frequency, clamped to 750..2650
    float i;   // filtered baseband
    float q;
};

class FmDemodulator {
  public:
    explicit FmDemodulator(std::uint32_t rate);

    // Appends one output per `factor()` input samples; state runs on across calls.
    // A sample that is not finite counts as 0.
    void process(std::span<const float> block, std::vector<FmOutput>& out);

    std::uint64_t factor() const { return factor_; }
    double out_rate() const { return out_rate_; }
    std::size_t tap_count() const { return taps_.size(); }

  private:
    std::vector<float> taps_;
    std::vector<float> ring_i_;
    std::vector<float> ring_q_;
    std::uint64_t factor_;
    double out_rate_;
    std::uint64_t position_ = 0;
    std::uint64_t counter_ = 0;
    double step_cos_;
    double step_sin_;
    double phasor_re_ = 1;
    double phasor_im_ = 0;
    double previous_i_ = 0;
    double previous_q_ = 0;
    double hz_per_radian_;
    std::int32_t renormalise_count_ = 0;
};

}  // namespace corvane::sstv
