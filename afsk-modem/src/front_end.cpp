/*
 * Turns audio samples into decoded frames for a bank of decoders that differ in slice gain and
 * tone offset. build_front_end sizes every delay line, tone table and per-decoder array once. feed
 * and feed_block then pass each sample through a DC blocker and a low-pass, decimate it, and apply
 * the optional emphasis and band-pass. Next they correlate a sliding window against mark and space
 * tones for each offset and run every decoder's discriminator, slicer and bit clock. Sampled bits
 * go to decode_bit, and the front end stamps the delivered frames and records spans and readings
 * of the closed ones.
 */
#include "afsk/front_end.hpp"

#include <cmath>
#include <numbers>

#include "afsk/filter.hpp"
#include "fatal.hpp"
#include "kernel.hpp"

namespace afsk {

namespace {

// Values below 1e-15 in magnitude become zero, so decaying filter states end at zero instead of
// lingering as subnormals.
void flush_tiny(float& v) {
    if (std::fabs(v) < 1e-15f) v = 0.0f;
}

// The delay lines hold samples oldest first from the read index, so the taps are reversed to pair
// the newest sample with the first tap.
std::vector<float> reversed(const std::vector<float>& taps) {
    return std::vector<float>(taps.rbegin(), taps.rend());
}

}  // namespace

FrontEnd build_front_end(const FrontEndProfile& fp, const ModemProfile& profile,
                         const ModemConfig& config, uint32_t input_rate) {
    FrontEnd fe;
    fe.profile = fp;
    fe.baud = profile.baud;
    fe.slices = fp.slices.size();
    fe.offsets = fp.offsets.size();
    // Decoder d uses slice d % slices and offset d / slices. With 3 slices and 2 offsets, decoder
    // 4 pairs slice 1 with offset 1.
    const size_t count = fe.slices * fe.offsets;
    if (count == 0) detail::programming_error("a demodulator needs at least one slice");

    const double r = static_cast<double>(input_rate);
    // The decimation factor is the input rate over the internal rate, rounded and at least 1. For
    // example, 44100 Hz against 11025 gives 4 and a working rate of 11025. An input far below the
    // internal rate keeps factor 1.
    const double d = std::round(r / profile.internal_rate);
    fe.decimation = d >= 1.0 ? static_cast<uint64_t>(d) : 1;
    fe.rate = r / static_cast<double>(fe.decimation);

    // The low-pass runs before decimation, so its cutoff is a fraction of the input rate, not of
    // fe.rate.
    fe.lowpass_taps = design_lowpass(profile.lowpass_taps, profile.lowpass_hz / r);
    fe.lowpass_rev = reversed(fe.lowpass_taps);
    // Each delay line is twice its filter length, and every sample is stored at index and at index
    // + length. The latest length samples therefore always lie contiguous from the read index, so
    // dot never wraps.
    fe.lowpass_line.assign(2 * fe.lowpass_taps.size(), 0.0f);

    // The band-pass is built only when both edges are given and in order. Otherwise band_rev stays
    // empty and process_decimated skips it.
    if (fp.band_low_hz > 0.0 && fp.band_low_hz < fp.band_high_hz) {
        const double lo = fp.band_low_hz / fe.rate;
        const double hi = fp.band_high_hz / fe.rate;
        if (!(lo < hi)) detail::programming_error("band-pass edges are reversed");
        // A low-pass at the lower edge subtracted from one at the upper edge gives a band-pass.
        // Both use the same tap count, so their taps line up.
        auto high = design_lowpass(profile.band_taps, hi);
        auto low = design_lowpass(profile.band_taps, lo);
        std::vector<float> taps(high.size());
        for (size_t i = 0; i < taps.size(); ++i)
            taps[i] = high[i] - low[i];
        // g is the response at the band centre, the cosine-weighted sum of the symmetric taps.
        // Dividing by it gives unit gain there, and a response near zero leaves the taps unscaled.
        const double n1 = static_cast<double>(taps.size() - 1);
        double g = 0.0;
        for (size_t i = 0; i < taps.size(); ++i) {
            g += taps[i] * std::cos((static_cast<double>(i) - n1 / 2.0) * 2.0 * std::numbers::pi *
                                    (lo + hi) / 2.0);
        }
        if (g > 1e-9) {
            for (auto& t : taps)
                t = static_cast<float>(t / g);
        }
        fe.band_taps = std::move(taps);
        fe.band_rev = reversed(fe.band_taps);
        fe.band_line.assign(2 * fe.band_taps.size(), 0.0f);
    }

    // The correlation window spans fp.window bit periods in samples: at 11025 Hz, 1200 baud and
    // window 1.0, 9.19 rounds to 9. Any rounded length below 5 becomes 4.
    const double nw = std::round(fe.rate / profile.baud * fp.window);
    fe.window_len = nw < 5.0 ? 4 : static_cast<uint64_t>(nw);
    const size_t n = fe.window_len;
    fe.ring.assign(2 * n, 0.0f);

    // Each window position and offset gets four values: cos and sin at mark, then cos and sin at
    // space, both shifted by that offset. They are laid out at (j·n + k)·4 to match correlate's
    // reads.
    fe.tones.assign(n * 4 * fe.offsets, 0.0f);
    for (size_t j = 0; j < fe.offsets; ++j) {
        const double o = fp.offsets[j];
        for (size_t k = 0; k < n; ++k) {
            const double kk = static_cast<double>(k);
            const double am = 2.0 * std::numbers::pi * (profile.mark_hz + o) * kk / fe.rate;
            const double as = 2.0 * std::numbers::pi * (profile.space_hz + o) * kk / fe.rate;
            float* t = &fe.tones[(j * n + k) * 4];
            t[0] = static_cast<float>(std::cos(am));
            t[1] = static_cast<float>(std::sin(am));
            t[2] = static_cast<float>(std::cos(as));
            t[3] = static_cast<float>(std::sin(as));
        }
    }
    fe.mark_energy.assign(fe.offsets, 0.0f);
    fe.space_energy.assign(fe.offsets, 0.0f);
    fe.quality.assign(fe.offsets, 0.0f);
    // Quality is smoothed with a coefficient of 2/rate per decimated sample, a time constant of
    // about half a second at any rate.
    fe.quality_rate = static_cast<float>(2.0 / fe.rate);
    // At least one stage is kept, so a nonzero emphasis with zero stages still filters once.
    fe.emphasis_state.assign(fp.emphasis_stages == 0 ? 1 : fp.emphasis_stages, 0.0f);

    fe.gain.resize(count);
    for (size_t i = 0; i < count; ++i) {
        // Slice values are in dB and become amplitude gains on space energy: 6 gives about 2.0,
        // and 0 gives 1. Decoders with the same slice index share its gain across offsets.
        fe.gain[i] = static_cast<float>(std::pow(10.0, fp.slices[i % fe.slices] / 20.0));
    }
    fe.disc.assign(count, 0.0f);
    fe.peak.assign(count, 0.1f);
    fe.valley.assign(count, -0.1f);
    fe.phase.assign(count, 0.0);
    fe.drift.assign(count, 0.0);
    fe.since.assign(count, 0.0);
    fe.level.assign(count, 1);
    fe.fired.resize(count);
    fe.decoders.reserve(count);
    for (size_t i = 0; i < count; ++i)
        fe.decoders.emplace_back(config);
    // clock_step is the fraction of a bit period per decimated sample. A decoder's clock fires
    // each time its phase passes 1.
    fe.clock_step = profile.baud / fe.rate;

    // The centre decoder pairs the slice and the offset nearest zero, and the earliest index wins
    // on ties.
    size_t best_slice = 0;
    for (size_t i = 1; i < fe.slices; ++i) {
        if (std::fabs(fp.slices[i]) < std::fabs(fp.slices[best_slice])) best_slice = i;
    }
    size_t best_offset = 0;
    for (size_t j = 1; j < fe.offsets; ++j) {
        if (std::fabs(fp.offsets[j]) < std::fabs(fp.offsets[best_offset])) best_offset = j;
    }
    fe.centre = best_offset * fe.slices + best_slice;
    fe.keep_readings = config.repair;
    fe.keep_levels = config.repair && config.combine_readings;
    // With a repair reach, only decoders within that many slice indices and offset indices of the
    // centre keep repair on. For example, reach 1 around slice 2 leaves slices 1 to 3.
    if (config.repair_reach) {
        const auto near = [reach = *config.repair_reach](size_t a, size_t b) {
            return (a > b ? a - b : b - a) <= reach;
        };
        for (size_t d = 0; d < count; ++d) {
            if (!near(d % fe.slices, best_slice) || !near(d / fe.slices, best_offset))
                fe.decoders[d].repair = false;
        }
    }
    return fe;
}

namespace {

// The tone correlators. Indices are fixed when the front end is built; the
// sanitizers are left out of this innermost loop, which they would slow tenfold.
AFSK_HOT_KERNEL void correlate(const float* __restrict r, const float* __restrict tones, size_t n,
                               size_t offsets, float* __restrict mark, float* __restrict space) {
    // r holds the n latest samples, oldest first. Its products with the four tone columns give
    // in-phase and quadrature sums for mark and space. Each magnitude is the root of their
    // squares, so the tone's phase does not matter.
    for (size_t j = 0; j < offsets; ++j) {
        // The vector lanes are the four sums; two partial sums over even and
        // odd k keep two additions in flight.
        const float* __restrict t = tones + j * n * 4;
        float a[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float b[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        size_t k = 0;
        for (; k + 2 <= n; k += 2) {
            for (size_t c = 0; c < 4; ++c)
                a[c] += r[k] * t[k * 4 + c];
            for (size_t c = 0; c < 4; ++c)
                b[c] += r[k + 1] * t[k * 4 + 4 + c];
        }
        // An odd n leaves one last sample, which goes into the even sums.
        if (k < n) {
            for (size_t c = 0; c < 4; ++c)
                a[c] += r[k] * t[k * 4 + c];
        }
        float acc[4];
        for (size_t c = 0; c < 4; ++c)
            acc[c] = a[c] + b[c];
        mark[j] = __builtin_sqrtf(acc[0] * acc[0] + acc[1] * acc[1]);
        space[j] = __builtin_sqrtf(acc[2] * acc[2] + acc[3] * acc[3]);
    }
}

// Discriminator, slicer and bit clock of every decoder for one correlator
// output; the decoders whose clock fired are listed in decoder order.
template <bool Energy>
AFSK_HOT_KERNEL size_t run_clocks(FrontEnd& fe, Fired* __restrict fired) {
    const FrontEndProfile& p = fe.profile;
    const float smoothing = p.disc_smoothing;
    const float attack = p.envelope_attack;
    const float decay = p.envelope_decay;
    const double target = p.clock_target;
    const double clock_gain = p.clock_gain;
    const double step = fe.clock_step;
    const double rate_gain = p.clock_rate_gain * step;
    const double rate_limit = p.clock_rate_limit * step;
    const double min_gap = p.clock_min_gap;
    // The slicer's threshold is this share of the summed peaks.
    const float midway = p.zero_threshold ? 0.0f : 0.5f;
    const size_t slices = fe.slices;
    const size_t count = fe.gain.size();
    const float* __restrict mark = fe.mark_energy.data();
    const float* __restrict space = fe.space_energy.data();
    const float* __restrict gain = fe.gain.data();
    float* __restrict discs = fe.disc.data();
    float* __restrict peaks = fe.peak.data();
    float* __restrict valleys = fe.valley.data();
    double* __restrict phases = fe.phase.data();
    double* __restrict drifts = fe.drift.data();
    double* __restrict sinces = fe.since.data();
    uint8_t* __restrict levels = fe.level.data();
    size_t n = 0;
    for (size_t d = 0; d < count; ++d) {
        // Decoders of one offset share its tone energies and differ only in the slice gain on
        // space.
        const size_t j = d / slices;
        float m = mark[j];
        float s = gain[d] * space[j];
        // Energy compares squared magnitudes and is fixed at compile time, so the loop carries no
        // run-time branch on it.
        if constexpr (Energy) {
            m *= m;
            s *= s;
        }
        float disc = discs[d];
        // The discriminator (m − s)/(m + s) runs from −1 for pure space to 1 for pure mark,
        // smoothed by a one-pole filter.
        disc += ((m - s) / (s + m + 1e-9f) - disc) * smoothing;
        float peak = peaks[d];
        float valley = valleys[d];
        // Peak and valley follow disc at the attack rate when it moves beyond them and at the
        // decay rate otherwise, so they track the signal's extremes.
        peak += (peak < disc ? attack : decay) * (disc - peak);
        valley += (disc < valley ? attack : decay) * (disc - valley);
        const float threshold = (peak + valley) * midway;
        // For example, peak 0.8 and valley −0.6 give threshold 0.1 with midway 0.5, so disc 0.5
        // reads as mark.
        const bool level = disc > threshold;
        double phase = phases[d];
        double drift = drifts[d];
        const double advance = step + drift;
        // A level change corrects the clock only once at least min_gap bit periods have passed
        // since the last correction. The new level is recorded either way, so a short glitch does
        // not move the phase.
        if (level != (levels[d] != 0)) {
            levels[d] = level;
            if (sinces[d] >= min_gap) {
                // The phase moves a clock_gain share of the way to target, and drift moves a
                // rate_gain share. Drift is clamped to ±rate_limit, and both limits scale with
                // step, making them fractions of the nominal advance.
                const double e = target - phase;
                phase += e * clock_gain;
                drift += e * rate_gain;
                drift =
                    drift > rate_limit ? rate_limit : (drift < -rate_limit ? -rate_limit : drift);
                drifts[d] = drift;
                sinces[d] = 0.0;
            }
        }
        // since stops growing once it reaches min_gap, because the test above needs no more.
        if (sinces[d] < min_gap) sinces[d] += advance;
        phase += advance;
        // Phase past 1 ends a bit period, and the level is sampled there. Its confidence is the
        // distance from threshold over half the envelope span, clamped to 0..1: in the example
        // above, 0.4 / 0.7 gives about 0.57.
        if (phase >= 1.0) {
            phase -= 1.0;
            float c = std::fabs(disc - threshold) / ((peak - valley) * 0.5f + 1e-9f);
            c = c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f;
            fired[n++] = Fired{static_cast<uint32_t>(d), level, c};
        }
        phases[d] = phase;
        // Stored states are flushed to zero below 1e-15, like the other filter states.
        discs[d] = std::fabs(disc) < 1e-15f ? 0.0f : disc;
        peaks[d] = std::fabs(peak) < 1e-15f ? 0.0f : peak;
        valleys[d] = std::fabs(valley) < 1e-15f ? 0.0f : valley;
    }
    return n;
}

// Everything after decimation, for one filtered sample v.
inline void process_decimated(FrontEnd& fe, float v, std::vector<DeliveredFrame>& out) {
    const FrontEndProfile& p = fe.profile;
    const float a = p.emphasis;
    // Positive emphasis is a first difference per stage, v = u − a·previous input. Negative
    // emphasis is a one-pole low-pass, v = (1 + a)·u − a·previous output, so a = −0.5 averages the
    // new sample with the last output. Stages run in series.
    if (a != 0.0f) {
        for (float& s : fe.emphasis_state) {
            float u = v;
            if (a > 0.0f) {
                v = u - a * s;
                s = u;
            } else {
                v = (1.0f + a) * u - a * s;
                s = v;
                flush_tiny(s);
            }
        }
    }
    if (!fe.band_rev.empty()) {
        const size_t nb = fe.band_rev.size();
        fe.band_line[fe.band_index] = v;
        fe.band_line[fe.band_index + nb] = v;
        if (++fe.band_index == nb) fe.band_index = 0;
        v = dot(fe.band_rev.data(), &fe.band_line[fe.band_index], nb);
    }

    const size_t n = fe.window_len;
    fe.ring[fe.ring_index] = v;
    fe.ring[fe.ring_index + n] = v;
    if (++fe.ring_index == n) fe.ring_index = 0;
    const size_t offsets = fe.offsets;
    // After the increment, ring_index points at the oldest of the n stored samples, so tone index
    // k runs from oldest to newest.
    correlate(&fe.ring[fe.ring_index], fe.tones.data(), n, offsets, fe.mark_energy.data(),
              fe.space_energy.data());
    // Quality is kept only when there are several offsets, because offset_estimate otherwise
    // returns the single offset as is.
    if (offsets > 1) {
        for (size_t j = 0; j < offsets; ++j) {
            const float m = fe.mark_energy[j];
            const float s = fe.space_energy[j];
            fe.quality[j] += (std::fabs(m - s) / (m + s + 1e-9f) - fe.quality[j]) * fe.quality_rate;
        }
    }
    // signal_level follows offset 0's mark plus space magnitude per window sample, smoothed with
    // 0.002 per sample.
    fe.signal_level +=
        ((fe.mark_energy[0] + fe.space_energy[0]) / static_cast<float>(n) - fe.signal_level) *
        0.002f;
    flush_tiny(fe.signal_level);

    const size_t fired = fe.profile.compare_energy ? run_clocks<true>(fe, fe.fired.data())
                                                   : run_clocks<false>(fe, fe.fired.data());
    // Memo lookups made while these bits decode compare against the current sample count.
    if (fired > 0 && fe.fx25_memo) fe.fx25_memo->now = fe.samples;
    for (size_t i = 0; i < fired; ++i) {
        const Fired& f = fe.fired[i];
        const size_t before = out.size();
        Decoder& d = fe.decoders[f.decoder];
        // This state is read before decode_bit, because a flag inside it closes the frame and
        // resets it, yet the closed frame's span and reading still need it. Frames of 17 bytes or
        // fewer are not recorded.
        const bool long_frame = d.in_frame && d.frame_len > 17;
        const uint64_t opened = d.opened_at;
        const auto len = static_cast<std::ptrdiff_t>(d.frame_len);
        const uint64_t saved = d.saved;
        const bool flag_level = d.flag_level;
        const bool repairable = long_frame && may_repair(d);
        decode_bit(d, f.level, f.confidence, out);
        // A block code with no bits read yet means an FX.25 tag matched on this bit, so the
        // block's start sample is noted.
        if (d.fx.block_code != nullptr && d.fx.fx25_bits == 0) d.fx.block_at = fe.samples;
        // Frames delivered by this bit are stamped with the sample and the decoder, and only
        // non-FX.25 frames take the frame's opening sample.
        for (size_t k = before; k < out.size(); ++k) {
            out[k].at = fe.samples;
            out[k].decoder = static_cast<uint32_t>(f.decoder);
            if (out[k].fx25 == nullptr) out[k].opened = opened;
        }
        if (d.bits_since_flag == 0) {  // a flag closed any frame and opened the next
            if (long_frame) {
                // Only decoders with repair on put their checks and keys into the span.
                fe.closed.push_back(
                    d.repair ? FrameSpan{opened, fe.samples, d.checked, d.keys, d.reading, true}
                             : FrameSpan{opened, fe.samples, 0, {}, d.reading, false});
            }
            if (long_frame && fe.keep_readings) {
                fe.readings.push_back(FrameReading{opened,
                                                   fe.samples,
                                                   0,
                                                   static_cast<uint32_t>(f.decoder),
                                                   {d.frame.begin(), d.frame.begin() + len}});
                // Opening the next frame only reset the count of saved levels.
                if (fe.keep_levels) {
                    // One more level than the saved count is copied, capped at Decoder::kMaxSaved.
                    const auto m = static_cast<std::ptrdiff_t>(
                        std::min<uint64_t>(saved + 1, Decoder::kMaxSaved));
                    FrameReading& r = fe.readings.back();
                    r.levels.assign(d.saved_levels.begin(), d.saved_levels.begin() + m);
                    r.conf.assign(d.saved_conf.begin(), d.saved_conf.begin() + m);
                    r.flag_level = flag_level;
                    r.may_repair = repairable;
                }
            }
            d.opened_at = fe.samples;
        }
    }
}

inline void feed_one(FrontEnd& fe, float x, std::vector<DeliveredFrame>& out) {
    // A NaN or an absurd value would poison every filter state for good.
    if (!(x > -1e6f && x < 1e6f)) x = std::isnan(x) ? 0.0f : (x > 0.0f ? 1e6f : -1e6f);
    ++fe.samples;
    // A one-pole DC blocker, y = 0.999·y_prev + x − x_prev, removes any constant offset before the
    // low-pass.
    float y = 0.999f * fe.dc_last_out + (x - fe.dc_last_in);
    flush_tiny(y);
    fe.dc_last_in = x;
    fe.dc_last_out = y;
    // Every input sample enters the low-pass line, but the dot product runs only on every
    // decimation-th sample. With factor 4, three samples return early and the fourth is filtered
    // and processed.
    const size_t nl = fe.lowpass_rev.size();
    fe.lowpass_line[fe.lowpass_index] = y;
    fe.lowpass_line[fe.lowpass_index + nl] = y;
    if (++fe.lowpass_index == nl) fe.lowpass_index = 0;
    if (++fe.decimation_count < fe.decimation) return;
    fe.decimation_count = 0;
    const float v = dot(fe.lowpass_rev.data(), &fe.lowpass_line[fe.lowpass_index], nl);
    process_decimated(fe, v, out);
}

}  // namespace

void feed(FrontEnd& fe, float x, std::vector<DeliveredFrame>& out) {
    feed_one(fe, x, out);
}

// This takes the same path as feed, one sample at a time, and appends the frames from all n
// samples to out.
void feed_block(FrontEnd& fe, const float* x, size_t n, std::vector<DeliveredFrame>& out) {
    for (size_t i = 0; i < n; ++i)
        feed_one(fe, x[i], out);
}

double offset_estimate(const FrontEnd& fe) {
    const auto& off = fe.profile.offsets;
    // With one offset there is nothing to compare, so that offset is returned as is.
    if (off.size() == 1) return off[0];
    const auto& q = fe.quality;
    size_t j = 0;
    // The best offset has the highest quality, and the first wins on ties.
    for (size_t i = 1; i < q.size(); ++i) {
        if (q[i] > q[j]) j = i;
    }
    double est = off[j];
    // An interior maximum is refined with a parabola through it and its neighbours, and negative
    // curvature c confirms a peak. For example, quality 0.2, 0.5, 0.4 at offsets −100, 0, 100
    // gives c = −0.4 and t = 0.25, so the estimate is 25. t is clamped to half a step and scaled
    // by the spacing above j.
    if (j > 0 && j + 1 < q.size()) {
        const double c = static_cast<double>(q[j - 1]) - 2.0 * q[j] + q[j + 1];
        if (c < 0.0) {
            double t = (static_cast<double>(q[j - 1]) - q[j + 1]) * 0.5 / c;
            t = t < -0.5 ? -0.5 : (t > 0.5 ? 0.5 : t);
            est += t * (off[j + 1] - off[j]);
        }
    }
    return est;
}

}  // namespace afsk
