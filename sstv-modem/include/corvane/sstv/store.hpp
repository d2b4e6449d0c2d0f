#pragma once
// The decoder's memory of the frequency track, with running sums so that every
// window mean costs O(1).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corvane/sstv/filters.hpp"

namespace corvane::sstv {

class FrequencyStore {
  public:
    FrequencyStore();

    void append(std::span<const FmOutput> outputs);
    // Corrects the stored track (and what follows) by a mistune.
    void set_offset(double hz, bool on);

    // Mean corrected frequency over [a, b] in decoder-sample positions.
    double mean_hz(double a, double b) const;
    // Integral of the sync likeness over [a, b].
    double likeness_integral(double a, double b) const;
    // Integral over [a, b] of how far the frequency lies below `high` on the way
    // down to `low` (0 at or above `high`, 1 at or below `low`), summed sample by
    // sample: for short windows only.
    double below_integral(double a, double b, double low, double high) const;
    // The sum of squares of the corrected track's distance from `hz` over the
    // stored samples in [a, b], and how many samples that is.
    std::pair<double, double> spread_hz(double a, double b, double hz) const;
    // Power of the baseband at `hz` over [a, b], normalised by the span squared.
    double tone_power(double a, double b, double hz, double out_rate) const;

    // Drops stored samples before `keep_from` when at least 32768 can go.
    void trim(double keep_from);

    std::uint64_t base() const { return base_; }
    std::uint64_t count() const { return count_; }
    double end() const { return static_cast<double>(base_ + count_); }
    double offset_hz() const { return offset_hz_; }
    bool offset_on() const { return offset_on_; }

  private:
    void recompute(std::uint64_t from);
    double sum_at(const std::vector<double>& sums, double x, bool likeness) const;

    std::vector<float> raw_hz_;
    std::vector<float> baseband_i_;
    std::vector<float> baseband_q_;
    std::vector<float> corrected_hz_;
    std::vector<double> hz_sums_;
    std::vector<double> likeness_sums_;
    std::uint64_t base_ = 0;
    std::uint64_t count_ = 0;
    double offset_hz_ = 0;
    bool offset_on_ = false;
};

// How far the track around the sync pulses of a picture can be trusted for
// fine measures of their edges: 1 where the track inside the pulses spreads
// around 1200 Hz by at most `steady` Hz (RMS), 0 from `noisy` Hz on; by
// default 1 where noise moves the pulses no more than at about 20 dB SNR, 0
// from about 12 dB SNR down. Measured inside the pulses that start at
// `starts`, each `length` decoder samples long, 1 ms away from either end; 0
// when none of them is stored.
double edge_trust(const FrequencyStore& store, std::span<const double> starts, double length,
                  double spm, double steady = 50, double noisy = 80);

// The RMS spread (Hz) of the track around 1200 Hz inside those pulses, as
// edge_trust measures it; nothing when none of them is stored.
std::optional<double> sync_spread_hz(const FrequencyStore& store, std::span<const double> starts,
                                     double length, double spm);

// Sync likeness of a frequency: 1 at or below 1200 Hz, 0 at or above 1450 Hz.
inline double sync_likeness(double hz) {
    const double l = (1450.0 - hz) / 250.0;
    return l < 0 ? 0.0 : (l > 1 ? 1.0 : l);
}

}  // namespace corvane::sstv
