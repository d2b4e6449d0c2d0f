// The front end's signal path against a plain transcription of its definition
// (textbook filters, modulo-indexed delay lines, one sum per tone, double
// precision).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "afsk/front_end.hpp"
#include "support.hpp"

namespace afsk {
namespace {

// A double-precision model of the front end, fed one input sample at a time. Its public vectors
// are compared with the FrontEnd fields of the same meaning.
struct Reference {
    const FrontEndProfile& p;
    const ModemProfile& m;
    uint64_t d;
    double fs;
    std::vector<double> lp, bp;
    // Ring buffers indexed modulo their length. After each write the index points at the oldest
    // sample.
    std::vector<double> lp_line, bp_line, ring, emph;
    size_t lp_i = 0, bp_i = 0, ring_i = 0;
    uint64_t count = 0;
    double x_prev = 0, y_prev = 0;
    std::vector<double> mark, space;
    // Per-decoder state. Decoder dd uses offset dd / slices.size() and slice dd % slices.size(),
    // so there are slices × offsets decoders.
    std::vector<double> disc, peak, valley, phase, gain, drift, since;
    std::vector<int> level;
    // One entry per bit decision: decoder index and the level sampled when the clock phase
    // wrapped.
    std::vector<std::pair<size_t, int>> fired;  // decoder, level

    Reference(const FrontEndProfile& fp, const ModemProfile& mp, uint32_t rate) : p(fp), m(mp) {
        // The decimation factor is the input rate over internal_rate, rounded and at least 1. For
        // example, 48000 / 12000 gives 4 and an fs of 12000.
        d = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(rate / mp.internal_rate)));
        fs = static_cast<double>(rate) / d;
        // The low-pass runs before decimation, so its cutoff is relative to the input rate. The
        // band-pass runs after decimation, at fs.
        lp = test::windowed_sinc_lowpass(mp.lowpass_taps, mp.lowpass_hz / rate);
        const auto hi = test::windowed_sinc_lowpass(mp.band_taps, fp.band_high_hz / fs);
        const auto lo = test::windowed_sinc_lowpass(mp.band_taps, fp.band_low_hz / fs);
        double g = 0;
        for (size_t i = 0; i < hi.size(); ++i) {
            // A band-pass made as the difference of two low-passes with equal tap counts.
            const double t = hi[i] - lo[i];
            bp.push_back(t);
            // g is the response at the band's centre frequency, measured about the middle tap. The
            // taps are symmetric, so the cosine term alone gives it. Dividing by g sets unity gain
            // at the centre.
            g += t * std::cos((i - (hi.size() - 1) / 2.0) * 2 * std::numbers::pi *
                              (fp.band_low_hz + fp.band_high_hz) / 2 / fs);
        }
        for (auto& t : bp)
            t /= g;
        lp_line.assign(lp.size(), 0);
        bp_line.assign(bp.size(), 0);
        // The window is `window` bit periods at fs. For example, 12000 / 1200 * 1 gives 10
        // samples.
        const size_t n = static_cast<size_t>(std::llround(fs / mp.baud * fp.window));
        ring.assign(n, 0);
        emph.assign(fp.emphasis_stages, 0);
        const size_t decoders = fp.slices.size() * fp.offsets.size();
        mark.assign(fp.offsets.size(), 0);
        space.assign(fp.offsets.size(), 0);
        disc.assign(decoders, 0);
        // With the envelopes at ±0.1, the midpoint threshold starts at 0.
        peak.assign(decoders, 0.1);
        valley.assign(decoders, -0.1);
        phase.assign(decoders, 0);
        drift.assign(decoders, 0);
        since.assign(decoders, 0);
        level.assign(decoders, 1);
        for (size_t i = 0; i < decoders; ++i) {
            // Converts a slice from dB to an amplitude factor on the space tone; for example, 6 dB
            // gives about 1.995.
            gain.push_back(std::pow(10.0, fp.slices[i % fp.slices.size()] / 20));
        }
    }

    // Standard FIR sum: the newest sample (at index + n - 1) meets taps[0], and the oldest meets
    // taps[n-1].
    static double convolve(const std::vector<double>& taps, const std::vector<double>& line,
                           size_t index) {
        const size_t n = taps.size();
        double v = 0;
        for (size_t k = 0; k < n; ++k)
            v += taps[n - 1 - k] * line[(index + k) % n];
        return v;
    }

    void feed(double x) {
        // A DC-blocking high-pass with its pole at 0.999, running at the input rate.
        const double y = 0.999 * y_prev + (x - x_prev);
        x_prev = x;
        y_prev = y;
        lp_line[lp_i] = y;
        lp_i = (lp_i + 1) % lp.size();
        // Every input sample enters the low-pass line, but the filter output is computed only on
        // every d-th sample, which is the decimation.
        if (++count < d) return;
        count = 0;
        double v = convolve(lp, lp_line, lp_i);
        const double a = p.emphasis;
        // The stages run in series. With a > 0, each stage is a first difference against its last
        // input. With a < 0, it is a one-pole smoother against its last output. With a == 0, the
        // signal passes unchanged.
        for (double& s : emph) {
            const double u = v;
            if (a > 0) {
                v = u - a * s;
                s = u;
            } else if (a < 0) {
                v = (1 + a) * u - a * s;
                s = v;
            }
        }
        bp_line[bp_i] = v;
        bp_i = (bp_i + 1) % bp.size();
        v = convolve(bp, bp_line, bp_i);
        const size_t n = ring.size();
        ring[ring_i] = v;
        ring_i = (ring_i + 1) % n;
        // For each offset, a single-bin DFT over the window at the shifted mark and space
        // frequencies. k = 0 is the oldest sample, and taking the magnitude removes any dependence
        // on where the phase reference starts.
        for (size_t j = 0; j < p.offsets.size(); ++j) {
            double cm = 0, sm = 0, cs = 0, ss = 0;
            for (size_t k = 0; k < n; ++k) {
                const double r = ring[(ring_i + k) % n];
                const double am = 2 * std::numbers::pi * (m.mark_hz + p.offsets[j]) * k / fs;
                const double as = 2 * std::numbers::pi * (m.space_hz + p.offsets[j]) * k / fs;
                cm += r * std::cos(am);
                sm += r * std::sin(am);
                cs += r * std::cos(as);
                ss += r * std::sin(as);
            }
            mark[j] = std::hypot(cm, sm);
            space[j] = std::hypot(cs, ss);
        }
        for (size_t dd = 0; dd < disc.size(); ++dd) {
            const size_t j = dd / p.slices.size();
            double mm = mark[j], s = gain[dd] * space[j];
            if (p.compare_energy) {
                mm *= mm;
                s *= s;
            }
            // (m - s) / (m + s) lies in [-1, 1]. The 1e-9 keeps silence from dividing by zero. The
            // result is smoothed exponentially.
            disc[dd] += ((mm - s) / (s + mm + 1e-9) - disc[dd]) * p.disc_smoothing;
            // The peak and valley follow at the attack rate when disc moves beyond them, and at
            // the decay rate otherwise.
            peak[dd] += (peak[dd] < disc[dd] ? p.envelope_attack : p.envelope_decay) *
                        (disc[dd] - peak[dd]);
            valley[dd] += (disc[dd] < valley[dd] ? p.envelope_attack : p.envelope_decay) *
                          (disc[dd] - valley[dd]);
            const double threshold = p.zero_threshold ? 0.0 : (peak[dd] + valley[dd]) * 0.5;
            const int lv = disc[dd] > threshold;
            // The fraction of a bit period per sample, plus the learned drift.
            const double step = m.baud / fs + drift[dd];
            if (lv != level[dd]) {
                level[dd] = lv;
                // A level change corrects the clock only after clock_min_gap bits without a
                // correction. The drift is clamped to ±clock_rate_limit × baud / fs.
                if (since[dd] >= p.clock_min_gap) {
                    const double e = p.clock_target - phase[dd];
                    const double limit = p.clock_rate_limit * m.baud / fs;
                    phase[dd] += e * p.clock_gain;
                    drift[dd] =
                        std::clamp(drift[dd] + e * p.clock_rate_gain * m.baud / fs, -limit, limit);
                    since[dd] = 0;
                }
            }
            since[dd] += step;
            phase[dd] += step;
            // Each wrap of the phase yields one bit decision per decoder.
            if (phase[dd] >= 1) {
                phase[dd] -= 1;
                fired.emplace_back(dd, lv);
            }
        }
    }
};

TEST(SignalPath, MatchesAPlainTranscriptionOfItsDefinition) {
    struct Case {
        const char* mode;
        size_t front_end;
        bool maximum;
        uint32_t rate;
    };
    for (const auto& c : {Case{"vhf1200", 2, true, 48000}, Case{"vhf1200", 3, true, 44100},
                          Case{"hf300", 0, true, 22050}, Case{"vhf1200", 1, false, 48000},
                          Case{"hf300", 0, false, 44100}}) {
        const ModemConfig config = modem_config(c.mode, c.maximum);
        const FrontEndProfile& fp = config.front_ends[c.front_end];
        FrontEnd fe = build_front_end(fp, config.profile, config, c.rate);
        Reference ref(fp, config.profile, c.rate);
        // These are asserts, so the tap loops below never index past a mismatched size.
        ASSERT_EQ(fe.decimation, ref.d);
        ASSERT_EQ(fe.window_len, ref.ring.size());
        ASSERT_EQ(fe.lowpass_taps.size(), ref.lp.size());
        for (size_t i = 0; i < ref.lp.size(); ++i)
            EXPECT_NEAR(fe.lowpass_taps[i], ref.lp[i], 1e-6) << c.mode << " low-pass tap " << i;
        ASSERT_EQ(fe.band_taps.size(), ref.bp.size());
        for (size_t i = 0; i < ref.bp.size(); ++i)
            EXPECT_NEAR(fe.band_taps[i], ref.bp[i], 1e-6) << c.mode << " band-pass tap " << i;

        // AFSK-like audio: tones switching at random bit boundaries, plus noise.
        std::mt19937 rng(4);
        std::normal_distribution<double> noise(0, 0.05);
        // Samples per bit need not be whole; 44100 / 1200 is 36.75. fmod(i, spb) < 1 holds on the
        // first sample of each bit, where the tone flips with probability one half.
        const double spb = c.rate / config.profile.baud;
        double ph = 0;
        bool mark = true;
        std::vector<DeliveredFrame> out;
        size_t agree = 0, compared = 0;
        for (size_t i = 0; i < c.rate / 4; ++i) {
            if (std::fmod(i, spb) < 1.0 && rng() % 2) mark = !mark;
            ph += 2 * std::numbers::pi * (mark ? config.profile.mark_hz : config.profile.space_hz) /
                  c.rate;
            // The same float sample goes to both paths; the reference widens it to double.
            const float x = static_cast<float>(0.5 * std::sin(ph) + noise(rng));
            feed(fe, x, out);
            ref.feed(x);
        }
        for (size_t j = 0; j < ref.mark.size(); ++j) {
            EXPECT_NEAR(fe.mark_energy[j], ref.mark[j], 1e-3 * (1 + ref.mark[j])) << c.mode;
            EXPECT_NEAR(fe.space_energy[j], ref.space[j], 1e-3 * (1 + ref.space[j])) << c.mode;
        }
        for (size_t d = 0; d < ref.disc.size(); ++d) {
            EXPECT_NEAR(fe.disc[d], ref.disc[d], 1e-3) << c.mode << " decoder " << d;
            EXPECT_NEAR(fe.peak[d], ref.peak[d], 1e-3) << c.mode << " decoder " << d;
            EXPECT_NEAR(fe.valley[d], ref.valley[d], 1e-3) << c.mode << " decoder " << d;
            ++compared;
            // A level change moved by one sample shifts a clock correction, so only the phases are
            // compared loosely. For example, with 12 decoders at least 12 * 9 / 10 = 10 phases
            // must agree.
            agree += std::fabs(fe.phase[d] - ref.phase[d]) < 1e-3;
        }
        EXPECT_GE(agree, compared * 9 / 10) << c.mode;
        // The bit decisions handed to the decoders: nearly all equal (float
        // rounding may move a level change by one sample on a knife edge).
        uint64_t bits = 0;
        for (const auto& dec : fe.decoders)
            bits += dec.bit_count;
        // Allows 1% of the reference bit count plus 2.
        EXPECT_NEAR(static_cast<double>(bits), static_cast<double>(ref.fired.size()),
                    0.01 * ref.fired.size() + 2)
            << c.mode;
    }
}

}  // namespace
}  // namespace afsk
