/*
 * Keeps the demodulated track of a received signal, one slot per output sample, and answers
 * questions over stretches given as fractional absolute sample positions. append stores each
 * sample's raw frequency and baseband I/Q. recompute then derives the offset-corrected frequency,
 * plus running sums of it and of its sync likeness, so a mean or an integral over any stretch
 * costs two lookups. base_ is the absolute position of slot 0: every query subtracts it, and trim
 * raises it when it drops old slots. set_offset rewrites all derived values, so answers given
 * before it can differ after it.
 */
#include "corvane/sstv/store.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "corvane/numeric.hpp"

namespace corvane::sstv {

namespace {
// Starting capacity in samples; append at least doubles it whenever it runs short.
constexpr std::size_t kInitial = 65536;
}

FrequencyStore::FrequencyStore()
    : raw_hz_(kInitial),
      baseband_i_(kInitial),
      baseband_q_(kInitial),
      corrected_hz_(kInitial),
      hz_sums_(kInitial + 1),
      likeness_sums_(kInitial + 1) {}

void FrequencyStore::append(std::span<const FmOutput> outputs) {
    if (outputs.empty()) return;
    const std::size_t n = outputs.size();
    // Grows before the last slot is taken. The sum arrays keep one more entry than the sample
    // arrays because recompute writes sums[i + 1], so length + 1 sum entries cover every stored
    // sample.
    if (count_ + n >= raw_hz_.size()) {
        const std::size_t length = std::max(2 * raw_hz_.size(), count_ + n + 1);
        raw_hz_.resize(length);
        baseband_i_.resize(length);
        baseband_q_.resize(length);
        corrected_hz_.resize(length);
        hz_sums_.resize(length + 1);
        likeness_sums_.resize(length + 1);
    }
    const std::uint64_t from = count_;
    for (std::size_t j = 0; j < n; ++j) {
        raw_hz_[from + j] = outputs[j].hz;
        baseband_i_[from + j] = outputs[j].i;
        baseband_q_[from + j] = outputs[j].q;
    }
    count_ += n;
    // Only the new slots are derived. The running sums before from stay valid because each depends
    // on earlier samples alone.
    recompute(from);
}

void FrequencyStore::recompute(std::uint64_t from) {
    for (std::uint64_t i = from; i < count_; ++i) {
        double c = raw_hz_[i];
        // With the offset on, the corrected value is held inside 1000 to 2400 Hz; with it off, the
        // raw value passes through unclamped.
        if (offset_on_) c = std::clamp(c - offset_hz_, 1000.0, 2400.0);
        // The sums add the float that is stored, not the double, so a difference of sums matches
        // the stored values it covers.
        const float stored = static_cast<float>(c);
        corrected_hz_[i] = stored;
        hz_sums_[i + 1] = hz_sums_[i] + stored;
        likeness_sums_[i + 1] = likeness_sums_[i] + sync_likeness(stored);
    }
}

void FrequencyStore::set_offset(double hz, bool on) {
    // Unchanged settings skip the full pass, which touches every stored sample.
    if (hz == offset_hz_ && on == offset_on_) return;
    offset_hz_ = hz;
    offset_on_ = on;
    recompute(0);
}

// Returns the running sum up to a fractional position: the whole-sample sum plus the covered part
// of the sample the position falls in. For x = base_ + 10.25 it gives sums[10] + 0.25 * value[10].
// Positions before base_ read as the start and those past the end as the total. likeness picks the
// per-sample value and must match the sums passed.
double FrequencyStore::sum_at(const std::vector<double>& sums, double x, bool likeness) const {
    const double local =
        std::clamp(x - static_cast<double>(base_), 0.0, static_cast<double>(count_));
    const std::uint64_t i = saturating_cast<std::uint64_t>(local);
    if (i < count_) {
        const double value = likeness ? sync_likeness(corrected_hz_[i]) : corrected_hz_[i];
        return sums[i] + (local - static_cast<double>(i)) * value;
    }
    return sums[count_];
}

double FrequencyStore::mean_hz(double a, double b) const {
    // A stretch too short to divide by returns the single sample at a, with a past the end read as
    // the last sample.
    if (b - a < 1e-9) {
        if (count_ == 0) return 0.0;
        const double local = std::floor(a - static_cast<double>(base_));
        const std::uint64_t i =
            std::min<std::uint64_t>(saturating_cast<std::uint64_t>(local), count_ - 1);
        return corrected_hz_[i];
    }
    // Mean over the stretch. For example, a = 100.5 and b = 102.5 over samples of 1200, 1300 and
    // 1400 Hz give (600 + 1300 + 700) / 2 = 1300 Hz.
    return (sum_at(hz_sums_, b, false) - sum_at(hz_sums_, a, false)) / (b - a);
}

double FrequencyStore::likeness_integral(double a, double b) const {
    return sum_at(likeness_sums_, b, true) - sum_at(likeness_sums_, a, true);
}

// Integrates a weight that is 1 at or below low, 0 at or above high and linear between, each
// sample counted by the part of it inside the stretch. With low 1100 and high 1300, a sample at
// 1200 Hz weighs 0.5, and covering half of it adds 0.25.
double FrequencyStore::below_integral(double a, double b, double low, double high) const {
    const double from =
        std::clamp(a - static_cast<double>(base_), 0.0, static_cast<double>(count_));
    const double to = std::clamp(b - static_cast<double>(base_), 0.0, static_cast<double>(count_));
    double sum = 0;
    for (double i = std::floor(from); i < to; i += 1) {
        const double part = std::min(i + 1, to) - std::max(i, from);
        const double c = corrected_hz_[static_cast<std::size_t>(i)];
        sum += part * std::clamp((high - c) / (high - low), 0.0, 1.0);
    }
    return sum;
}

// Sums squared distances from hz over the whole samples whose start lies in the stretch. It
// returns that sum with the sample count, so callers can pool several stretches before taking a
// root.
std::pair<double, double> FrequencyStore::spread_hz(double a, double b, double hz) const {
    const double from =
        std::clamp(a - static_cast<double>(base_), 0.0, static_cast<double>(count_));
    const double to = std::clamp(b - static_cast<double>(base_), 0.0, static_cast<double>(count_));
    double sum = 0, n = 0;
    for (double i = std::ceil(from); i < to; i += 1) {
        const double d = corrected_hz_[static_cast<std::size_t>(i)] - hz;
        sum += d * d;
        n += 1;
    }
    return {sum, n};
}

// Pools the spread about 1200 Hz of every sync pulse in starts and returns its root mean square.
// It returns nothing when no sample falls inside any trimmed pulse. Each pulse loses a margin of
// spm or a quarter of its length, whichever is smaller, at both ends, so only its middle is
// measured.
std::optional<double> sync_spread_hz(const FrequencyStore& store, std::span<const double> starts,
                                     double length, double spm) {
    // Inside a sync the clean track moves by a few Hz; white noise moves it by
    // about 40 Hz at 20 dB SNR in 2500 Hz, 70 Hz at 15 dB, 110 Hz at 10 dB and
    // 175 Hz at 5 dB. One pulse alone is too short to tell 15 dB from 10 dB
    // reliably.
    const double margin = std::min(spm, length / 4);
    double sum = 0, n = 0;
    for (double start : starts) {
        const auto [s, c] = store.spread_hz(start + margin, start + length - margin, 1200.0);
        sum += s;
        n += c;
    }
    if (n == 0) return std::nullopt;
    return std::sqrt(sum / n);
}

// Maps the pooled sync spread to a trust from 0 to 1: 1 at or below steady, 0 at or above noisy,
// and linear between. With steady 20 and noisy 110, a spread of 65 Hz gives 0.5. With no
// measurable pulse the result is 0.
double edge_trust(const FrequencyStore& store, std::span<const double> starts, double length,
                  double spm, double steady, double noisy) {
    const auto spread = sync_spread_hz(store, starts, length, spm);
    if (!spread) return 0.0;
    return std::clamp((noisy - *spread) / (noisy - steady), 0.0, 1.0);
}

// Sums the baseband samples from floor(a) up to floor(b), each rotated by a phase that steps with
// hz - 1700 Hz at out_rate. An I/Q component turning at that rate is brought to rest and adds up
// coherently, while others largely cancel. An empty or reversed stretch gives 0.
double FrequencyStore::tone_power(double a, double b, double hz, double out_rate) const {
    const double base = static_cast<double>(base_);
    const std::uint64_t i0 = saturating_cast<std::uint64_t>(std::floor(a - base));
    const std::uint64_t i1 = std::min<std::uint64_t>(
        count_, saturating_cast<std::uint64_t>(std::max(0.0, std::floor(b - base))));
    if (i0 >= i1) return 0.0;
    // Rotate by a running phasor rather than a sine per sample.
    const double step = -2.0 * std::numbers::pi * (hz - 1700.0) / out_rate;
    const std::complex<double> turn(std::cos(step), std::sin(step));
    std::complex<double> rot(1.0, 0.0);
    std::complex<double> sum(0.0, 0.0);
    for (std::uint64_t i = i0; i < i1; ++i) {
        sum += std::complex<double>(baseband_i_[i], baseband_q_[i]) * rot;
        rot *= turn;
    }
    const double span = static_cast<double>(i1 - i0);
    // Dividing by span squared gives the squared magnitude of the mean, so the result does not
    // grow with the stretch's length.
    return std::norm(sum) / (span * span);
}

// Drops slots before keep_from only once at least 32768 can go, so the copying happens in large
// batches. The negated comparison also returns when keep_from is NaN, and k never exceeds the
// stored count.
void FrequencyStore::trim(double keep_from) {
    const double wanted = keep_from - static_cast<double>(base_);
    if (!(wanted >= 32768.0)) return;
    const std::uint64_t k = std::min<std::uint64_t>(count_, saturating_cast<std::uint64_t>(wanted));
    if (k < 32768) return;
    auto shift = [&](auto& list, std::uint64_t keep) {
        std::copy(list.begin() + static_cast<std::ptrdiff_t>(k),
                  list.begin() + static_cast<std::ptrdiff_t>(k + keep), list.begin());
    };
    shift(raw_hz_, count_ - k);
    shift(baseband_i_, count_ - k);
    shift(baseband_q_, count_ - k);
    shift(corrected_hz_, count_ - k);
    // The sum arrays move one more entry, the one that closes the last kept sample.
    shift(hz_sums_, count_ + 1 - k);
    shift(likeness_sums_, count_ + 1 - k);
    base_ += k;
    count_ -= k;
    // The running sums are rebased to start at zero so their size stays bounded by the kept data.
    // Differences between them, and so every query, are unchanged.
    const double hz0 = hz_sums_[0];
    const double like0 = likeness_sums_[0];
    for (std::uint64_t i = 0; i <= count_; ++i) {
        hz_sums_[i] -= hz0;
        likeness_sums_[i] -= like0;
    }
}

}  // namespace corvane::sstv
