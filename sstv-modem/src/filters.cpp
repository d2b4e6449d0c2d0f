/*
 * Receive-side filters. lowpass_taps designs a Hamming-windowed sinc lowpass, and LowPassDecimator
 * runs 33 of those taps while decimating toward about 12 kHz. FmDemodulator mixes the signal down
 * by 1700 Hz, lowpasses and decimates the I/Q pair, and reads frequency from the phase turned
 * between successive outputs. Both classes keep a ring of past samples and a decimation counter,
 * so samples must arrive in order, one stream per object.
 */
#include "corvane/sstv/filters.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "corvane/numeric.hpp"

namespace corvane::sstv {

std::vector<float> lowpass_taps(std::uint64_t n, double fc) {
    // The count is forced odd and m is count minus one, so the centre tap sits at m/2; n 32 and n
    // 33 both give 33 taps centred on tap 16, with fc in cycles per sample.
    const std::uint64_t count = n | 1;
    const std::uint64_t m = n & ~std::uint64_t{1};
    std::vector<float> taps(count);
    double sum = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const double c = static_cast<double>(i) - static_cast<double>(m) / 2.0;
        const double h =
            c == 0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * c) / (std::numbers::pi * c);
        // With a single tap M is 0 and the window's cosine would divide by it.
        const double w =
            m == 0 ? 1.0
                   : 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                            static_cast<double>(m));
        taps[i] = static_cast<float>(h * w);
        sum += h * w;
    }
    // Dividing by the sum gives unit gain at DC, so a constant input passes at its own level.
    for (float& t : taps)
        t = static_cast<float>(static_cast<double>(t) / sum);
    return taps;
}

std::uint64_t decimation_factor(std::uint32_t rate) {
    // 48000 Hz gives 4, 44100 Hz gives 4 (3.675 rounded), and 8000 Hz gives 1.
    return std::max<std::uint64_t>(1, saturating_round<std::uint64_t>(rate / 12000.0));
}

LowPassDecimator::LowPassDecimator(std::uint32_t rate, double cutoff_hz)
    : taps_(lowpass_taps(33, cutoff_hz / rate)),
      history_(33, 0.0f),
      factor_(decimation_factor(rate)),
      out_rate_(static_cast<double>(rate) / static_cast<double>(factor_)) {}

std::optional<float> LowPassDecimator::push(float sample) {
    history_[position_] = sample;
    position_ = (position_ + 1) % 33;
    if (++counter_ < factor_) return std::nullopt;
    counter_ = 0;
    // The oldest sample sits at `position_`; the newest meets taps[0].
    float sum = 0;
    for (std::uint64_t j = 0; j < 33; ++j) {
        sum += taps_[32 - j] * history_[(position_ + j) % 33];
    }
    return sum;
}

FmDemodulator::FmDemodulator(std::uint32_t rate)
    : factor_(decimation_factor(rate)),
      out_rate_(static_cast<double>(rate) / static_cast<double>(factor_)) {
    // About 3.3 periods of 1500 Hz, at least 9 and odd: 48000 Hz gives 107 taps.
    const std::uint64_t n =
        std::max<std::uint64_t>(9, saturating_round<std::uint64_t>(3.3 * rate / 1500.0)) | 1;
    taps_ = lowpass_taps(n, 850.0 / rate);
    // Each sample is written twice, n apart, so the n newest always lie contiguous from position_
    // and the filter loop needs no wrap.
    ring_i_.assign(2 * taps_.size(), 0.0f);
    ring_q_.assign(2 * taps_.size(), 0.0f);
    const double step = 2.0 * std::numbers::pi * 1700.0 / rate;
    step_cos_ = std::cos(step);
    step_sin_ = std::sin(step);
    hz_per_radian_ = out_rate_ / (2.0 * std::numbers::pi);
}

void FmDemodulator::process(std::span<const float> block, std::vector<FmOutput>& out) {
    const std::size_t n = taps_.size();
    const float* taps = taps_.data();
    for (float sample : block) {
        // A non-finite sample becomes 0 so it cannot spread through the filter sums.
        const double x = std::isfinite(sample) ? sample : 0.0;
        const float i = static_cast<float>(x * phasor_re_);
        const float q = static_cast<float>(-x * phasor_im_);
        ring_i_[position_] = i;
        ring_i_[position_ + n] = i;
        ring_q_[position_] = q;
        ring_q_[position_ + n] = q;
        position_ = position_ + 1 == n ? 0 : position_ + 1;

        const double re = phasor_re_ * step_cos_ - phasor_im_ * step_sin_;
        const double im = phasor_im_ * step_cos_ + phasor_re_ * step_sin_;
        phasor_re_ = re;
        phasor_im_ = im;
        // The rotation recurrence lets rounding change the phasor's magnitude; rescaling every
        // 4096 samples keeps it at one.
        if (++renormalise_count_ == 4096) {
            const double norm = std::sqrt(re * re + im * im);
            phasor_re_ /= norm;
            phasor_im_ /= norm;
            renormalise_count_ = 0;
        }

        if (++counter_ < factor_) continue;
        counter_ = 0;
        const float* ri = ring_i_.data() + position_;
        const float* rq = ring_q_.data() + position_;
        double si = 0, sq = 0;
        for (std::size_t k = 0; k < n; ++k) {
            si += static_cast<double>(taps[k] * ri[k]);
            sq += static_cast<double>(taps[k] * rq[k]);
        }
        // This is the angle of the current output times the conjugate of the previous one. At a
        // 12000 Hz output rate, 0.1047 rad gives 200 Hz, and adding 1700 gives 1900 Hz.
        const double phase =
            std::atan2(previous_i_ * sq - previous_q_ * si, previous_i_ * si + previous_q_ * sq);
        const double hz = std::clamp(phase * hz_per_radian_ + 1700.0, 750.0, 2650.0);
        out.push_back({static_cast<float>(hz), static_cast<float>(si), static_cast<float>(sq)});
        previous_i_ = si;
        previous_q_ = sq;
    }
}

}  // namespace corvane::sstv
