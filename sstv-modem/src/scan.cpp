// Reading one scan's pixel tones into colour lines and RGB rows.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "corvane/numeric.hpp"
#include "corvane/sstv/decoder.hpp"
#include "edges.hpp"

namespace corvane::sstv {
namespace {

std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return 0xFF000000u | r << 16 | g << 8 | b;
}

using Line = std::vector<float>;

// Rounds of mending the pixels next to an edge; pixels next to another
// colour's pixels settle together with them.
constexpr int kRounds = 10;
// Real modes have a handful of segments and a few pixels within the smear of
// an edge.
constexpr std::size_t kMaxSegments = 32;
constexpr std::int64_t kMaxMended = 32;
// Scans either side whose sync pulses tell, with this scan's, how noisy the
// track is.
constexpr std::int64_t kTrustReach = 2;
// How far into a segment the demodulator's smear of its edges reaches.
constexpr double kGuardMs = 0.6;
// The spread of the track inside sync pulses (Hz) up to which edge pixels are
// mended, and from which they are read for the noise.
constexpr double kMendSteadyHz = 20, kMendNoisyHz = 35;
// How far the first or last pixel of the lines above and below may differ from
// this line's and still smooth it, in multiples of one pixel's noise.
constexpr double kAcross = 3;

double hz_to_level(double hz) {
    return (hz - 1500.0) * 255.0 / 800.0;
}

// The FM demodulator's filter smears every tone change over about half a
// millisecond each way, so pixels next to a porch, separator or sync tone, or to
// another colour's pixels, come out pulled towards what lies beyond the edge.
// This is that smear, measured once by running the demodulator over tone steps:
// share(tau) is how much of the new tone the frequency track holds tau ms after
// a change, centred so that the 1200 to 1500 Hz step (the end of a sync pulse,
// by which scans are placed) lies at 0.
class EdgeResponse {
  public:
    static const EdgeResponse& get() {
        static const EdgeResponse response;
        return response;
    }

    // How far from a change, either way, the share differs from a clean step.
    double reach_ms() const { return reach_; }

    // The share that the content over [s0, s1] has in the mean of the track
    // over [a, b] (all in ms on one time line).
    double weight(double a, double b, double s0, double s1) const {
        return (integral(b - s0) - integral(a - s0) - integral(b - s1) + integral(a - s1)) /
               (b - a);
    }

  private:
    static constexpr double kRate = 48000;
    static constexpr double kStepMs = 1000.0 / kRate;
    static constexpr double kHalfMs = 1.5;

    EdgeResponse() {
        const std::int64_t lead = 480, tail = 480;  // 10 ms either side of the change
        const std::int64_t bins = 2 * (lead + tail);
        std::vector<double> sum(static_cast<std::size_t>(bins)), count(sum.size());
        std::vector<double> settle(sum.size()), settle_count(sum.size());
        struct Pair {
            double from, to;
        };
        const Pair pairs[] = {{1200, 1500}, {1500, 1200}, {1500, 2300}, {2300, 1500}, {1900, 1200},
                              {1200, 2300}, {2300, 1200}, {1900, 1500}, {1500, 1900}};
        std::vector<float> audio;
        std::vector<FmOutput> out;
        for (const Pair& pair : pairs) {
            for (std::int64_t offset = 0; offset < 4; ++offset) {
                for (double phase0 : {0.0, 2.1, 4.2}) {
                    const std::int64_t change = lead + offset;
                    audio.clear();
                    double phase = phase0;
                    for (std::int64_t i = 0; i < change + tail; ++i) {
                        phase += 2 * std::numbers::pi * (i < change ? pair.from : pair.to) / kRate;
                        audio.push_back(static_cast<float>(0.7 * std::sin(phase)));
                    }
                    FmDemodulator demod(static_cast<std::uint32_t>(kRate));
                    out.clear();
                    demod.process(audio, out);
                    const auto factor = static_cast<std::int64_t>(demod.factor());
                    const auto settled = static_cast<std::int64_t>(2 * demod.tap_count());
                    for (std::size_t j = 0; j < out.size(); ++j) {
                        // Output j follows input factor * (j + 1) - 1; the first
                        // outputs still hold the filter's empty start.
                        const std::int64_t input = factor * static_cast<std::int64_t>(j + 1) - 1;
                        const std::int64_t bin = input - change + lead + tail;
                        if (input < settled || bin < 0 || bin >= bins) continue;
                        const double share = (out[j].hz - pair.from) / (pair.to - pair.from);
                        // A large step leaves the largest error where the
                        // shape is off: it counts by its size.
                        const double size = std::fabs(pair.to - pair.from);
                        sum[bin] += share * size;
                        count[bin] += size;
                        if (pair.from == 1200 && pair.to == 1500) {
                            settle[bin] += std::clamp(1 - share, 0.0, 1.0);
                            settle_count[bin] += 1;
                        }
                    }
                }
            }
        }
        // The sync's end is placed where the 1200 Hz likeness before it balances
        // what is left after it; put the centre there.
        // Bin b holds tau = (b - lead - tail) steps; 5 ms either side of the
        // change lies where every bin has settled outputs.
        const std::int64_t zero = lead + tail, side = 240;
        double centre = -static_cast<double>(side) * kStepMs;
        for (std::int64_t b = zero - side; b < zero + side; ++b) {
            if (settle_count[b] > 0) centre += settle[b] / settle_count[b] * kStepMs;
        }
        const double first_ms = -static_cast<double>(zero) * kStepMs;
        const auto n = static_cast<std::size_t>(2 * kHalfMs / kStepMs) + 1;
        share_.assign(n, 0.0);
        reach_ = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double tau = -kHalfMs + static_cast<double>(i) * kStepMs;
            const double at = (tau + centre - first_ms) / kStepMs;
            const auto b =
                std::clamp<std::int64_t>(saturating_round<std::int64_t>(at), 0, bins - 1);
            share_[i] = count[b] > 0 ? sum[b] / count[b] : (tau < 0 ? 0.0 : 1.0);
            if (std::fabs(share_[i] - (tau < 0 ? 0.0 : 1.0)) > 0.02) {
                reach_ = std::max(reach_, std::fabs(tau));
            }
        }
        integral_.assign(n, 0.0);
        for (std::size_t i = 1; i < n; ++i) {
            integral_[i] = integral_[i - 1] + 0.5 * (share_[i - 1] + share_[i]) * kStepMs;
        }
    }

    double integral(double tau) const {
        if (tau <= -kHalfMs) return 0.0;
        const double at = (tau + kHalfMs) / kStepMs;
        const std::size_t last = integral_.size() - 1;
        if (at >= static_cast<double>(last)) return integral_[last] + (tau - kHalfMs);
        const auto i = static_cast<std::size_t>(at);
        const double f = at - static_cast<double>(i);
        // The share is linear between grid points: integrate it exactly.
        const double s0 = share_[i], s1 = share_[i + 1];
        return integral_[i] + (s0 * f + 0.5 * (s1 - s0) * f * f) * kStepMs;
    }

    std::vector<double> share_;
    std::vector<double> integral_;
    double reach_ = 0;
};

const Line* line_of(const Picture& picture, PixelChannel channel, std::int64_t row) {
    const auto& lines = picture.lines[static_cast<int>(channel)];
    if (row < 0 || static_cast<std::size_t>(row) >= lines.size()) return nullptr;
    return lines[row].empty() ? nullptr : &lines[row];
}

void compose_yuv(Picture& picture, std::int64_t row, const Line* y, const Line* u, const Line* v) {
    if (y == nullptr) return;
    const std::int64_t width = picture.mode->width;
    std::uint32_t* out = picture.pixels.data() + row * width;
    for (std::int64_t x = 0; x < width; ++x) {
        const double uu = u != nullptr ? (*u)[x] : 128.0;
        const double vv = v != nullptr ? (*v)[x] : 128.0;
        const double e = ((*y)[x] - 16.0) * 298.082;
        const std::uint32_t r = to_byte((e + 408.583 * (vv - 128.0)) / 256.0);
        const std::uint32_t g =
            to_byte((e - 100.291 * (uu - 128.0) - 208.12 * (vv - 128.0)) / 256.0);
        const std::uint32_t b = to_byte((e + 516.411 * (uu - 128.0)) / 256.0);
        out[x] = pack(r, g, b);
    }
}

void compose_rows(Picture& picture, std::int64_t k) {
    const SstvMode& mode = *picture.mode;
    const std::int64_t width = mode.width;
    if (mode.colour == Colour::rgb) {
        const std::int64_t row = k * mode.lines_per_scan;
        const Line* r = line_of(picture, PixelChannel::R, row);
        const Line* g = line_of(picture, PixelChannel::G, row);
        const Line* b = line_of(picture, PixelChannel::B, row);
        std::uint32_t* out = picture.pixels.data() + row * width;
        for (std::int64_t x = 0; x < width; ++x) {
            out[x] =
                pack(r ? to_byte((*r)[x]) : 0, g ? to_byte((*g)[x]) : 0, b ? to_byte((*b)[x]) : 0);
        }
        return;
    }
    if (mode.lines_per_scan == 1) {
        // A row's own chroma where its line carried it, else its pair's; where
        // the picture ended before its pair, the row above's (a line read
        // from what followed the picture is none of it).
        auto compose = [&](std::int64_t row) {
            auto chroma = [&](PixelChannel c) {
                const Line* own = line_of(picture, c, row);
                if (own != nullptr) return own;
                const std::int64_t pair = row ^ 1;
                if (picture.scans_kept < 0 || pair < picture.scans_kept)
                    return line_of(picture, c, pair);
                return row > 0 ? line_of(picture, c, row - 1) : nullptr;
            };
            compose_yuv(picture, row, line_of(picture, PixelChannel::Y, row),
                        chroma(PixelChannel::U), chroma(PixelChannel::V));
        };
        compose(k);
        // The even row of a pair gets its missing chroma once the odd row is in.
        if (k % 2 == 1) compose(k - 1);
        return;
    }
    const Line* u = line_of(picture, PixelChannel::U, 2 * k);
    const Line* v = line_of(picture, PixelChannel::V, 2 * k);
    compose_yuv(picture, 2 * k, line_of(picture, PixelChannel::Y, 2 * k), u, v);
    compose_yuv(picture, 2 * k + 1, line_of(picture, PixelChannel::Y2, 2 * k + 1), u, v);
}

const Layout& choose_layout(const FrequencyStore& store, const SstvMode& mode, double s,
                            double clock) {
    if (mode.layouts.size() == 1) return mode.layouts[0];
    std::size_t best = 0;
    double best_error = 0;
    for (std::size_t i = 0; i < mode.layouts.size(); ++i) {
        double t = s;
        double error = 0;
        for (const ScanSegment& seg : mode.layouts[i]) {
            if (seg.kind == SegmentKind::Tone) {
                error += std::fabs(store.mean_hz(t, t + seg.ms * clock) - seg.hz);
            }
            t += seg.ms * clock;
        }
        if (i == 0 || error < best_error) {
            best = i;
            best_error = error;
        }
    }
    return mode.layouts[best];
}

}  // namespace

void decode_scan(const FrequencyStore& store, double spm, Picture& picture, std::uint64_t k,
                 std::vector<float>& scratch) {
    const SstvMode& mode = *picture.mode;
    const std::int64_t width = mode.width;
    const auto w = static_cast<std::size_t>(width);
    const double clock = spm * picture.slope / picture.nominal_scan;
    const double s = picture.slope * static_cast<double>(k) + picture.intercept;
    const Layout& layout = choose_layout(store, mode, s, clock);
    const std::int64_t scan = static_cast<std::int64_t>(k);
    const std::size_t segments = layout.size();

    std::vector<double> starts(segments + 1, s);
    for (std::size_t idx = 0; idx < segments; ++idx)
        starts[idx + 1] = starts[idx] + layout[idx].ms * clock;
    auto start_of = [&](std::size_t idx) { return starts[idx]; };
    auto span_of = [&](std::size_t idx) {
        return layout[idx].ms / static_cast<double>(width) * clock;
    };
    // scratch holds, per Pixels segment in order, the measured means and two
    // rounds of estimates (in Hz).
    std::vector<std::size_t> slot(segments, 0);
    std::size_t pixel_segments = 0;
    for (std::size_t idx = 0; idx < segments; ++idx) {
        if (layout[idx].kind == SegmentKind::Pixels) slot[idx] = pixel_segments++;
    }
    scratch.resize(3 * pixel_segments * w);
    float* measured = scratch.data();
    float* current = measured + pixel_segments * w;
    float* next = current + pixel_segments * w;

    // Each pixel is the mean frequency over its own duration.
    for (std::size_t idx = 0; idx < segments; ++idx) {
        if (layout[idx].kind != SegmentKind::Pixels) continue;
        const double t = start_of(idx), span = span_of(idx);
        float* m = measured + slot[idx] * w;
        for (std::int64_t x = 0; x < width; ++x) {
            const double a = t + span * static_cast<double>(x);
            m[x] = static_cast<float>(store.mean_hz(a, a + span));
        }
    }
    std::copy(measured, measured + pixel_segments * w, current);

    // What the scan holds over [lo, hi]: tones at their frequency, pixels at
    // their current estimate, and beyond this scan's segments (and the known
    // tone next to either end) the measured track.
    const double scan_end = start_of(segments);
    const ScanSegment& after = mode.layouts[0][0];
    const ScanSegment& before = layout.back();
    auto known = [](const ScanSegment& seg) { return seg.kind != SegmentKind::Pixels; };
    auto tone_hz = [](const ScanSegment& seg) {
        return seg.kind == SegmentKind::Sync ? 1200.0 : seg.hz;
    };
    const double cover_lo = known(before) ? s - before.ms * clock : s;
    const double cover_hi = known(after) ? scan_end + after.ms * clock : scan_end;
    auto content = [&](double lo, double hi) {
        double sum = 0;
        auto add_tone = [&](double from, double to, double hz) {
            const double a = std::max(lo, from), b = std::min(hi, to);
            if (b > a) sum += (b - a) * hz;
        };
        if (lo < cover_lo)
            sum += (std::min(hi, cover_lo) - lo) * store.mean_hz(lo, std::min(hi, cover_lo));
        if (hi > cover_hi)
            sum += (hi - std::max(lo, cover_hi)) * store.mean_hz(std::max(lo, cover_hi), hi);
        if (known(before)) add_tone(cover_lo, s, tone_hz(before));
        if (known(after)) add_tone(scan_end, cover_hi, tone_hz(after));
        // The first segment that ends after lo, and on while they start before hi.
        auto first = std::upper_bound(starts.begin() + 1, starts.end(), lo);
        for (auto idx = static_cast<std::size_t>(first - starts.begin()) - 1;
             idx < segments && starts[idx] < hi; ++idx) {
            const double t = starts[idx], end = starts[idx + 1];
            {
                if (known(layout[idx])) {
                    add_tone(t, end, tone_hz(layout[idx]));
                } else {
                    const double span = span_of(idx);
                    const float* v = current + slot[idx] * w;
                    const double a = std::max(lo, t), b = std::min(hi, end);
                    auto x = std::clamp<std::int64_t>(saturating_cast<std::int64_t>((a - t) / span),
                                                      0, width - 1);
                    for (; x < width && t + span * static_cast<double>(x) < b; ++x) {
                        const double p0 = std::max(a, t + span * static_cast<double>(x));
                        const double p1 = std::min(b, t + span * static_cast<double>(x + 1));
                        if (p1 > p0) sum += (p1 - p0) * v[x];
                    }
                }
            }
        }
        return sum / (hi - lo);
    };

    // Next to each edge, what lies beyond it is traded for the pixels' own
    // mirror image, so that an edge pixel is smeared only with its own picture
    // as the pixels inside are. What lies beyond is partly estimated from
    // pixels that are being mended too: a few rounds settle it.
    // A mode table may ask for any number of segments and pixels of any length:
    // the work per edge is bounded, and layouts unlike any real mode are left
    // as measured.
    const EdgeResponse& response = EdgeResponse::get();
    const double reach = response.reach_ms() * spm;
    const int rounds = segments <= kMaxSegments ? kRounds : 0;
    const std::int64_t inward = std::min<std::int64_t>(width / 2, kMaxMended);
    const std::int64_t outward = std::min<std::int64_t>(width, 2 * kMaxMended + 2);
    for (int round = 0; round < rounds; ++round) {
        std::copy(measured, measured + pixel_segments * w, next);
        for (std::size_t idx = 0; idx < segments; ++idx) {
            if (layout[idx].kind != SegmentKind::Pixels) continue;
            const double t = start_of(idx), span = span_of(idx);
            const float* own = current + slot[idx] * w;
            float* out = next + slot[idx] * w;
            for (int side : {-1, +1}) {
                const double edge = side < 0 ? t : t + layout[idx].ms * clock;
                for (std::int64_t i = 0; i < inward; ++i) {
                    const double near = static_cast<double>(i) * span;
                    if (near >= reach) break;
                    // Pixel x lies i pixels in from the edge; its mirror pixels
                    // j lie j pixels out beyond it.
                    const std::int64_t x = side < 0 ? i : width - 1 - i;
                    const double a = edge - side * near, b = edge - side * (near + span);
                    double mend = 0;
                    for (std::int64_t j = 0; j < outward; ++j) {
                        const double out_near = static_cast<double>(j) * span;
                        if (out_near >= near + span + reach) break;
                        const double c = edge + side * out_near;
                        const double d = edge + side * (out_near + span);
                        const double share =
                            response.weight(std::min(a, b) / spm, std::max(a, b) / spm,
                                            std::min(c, d) / spm, std::max(c, d) / spm);
                        const float mirror = own[side < 0 ? j : width - 1 - j];
                        mend += share * (mirror - content(std::min(c, d), std::max(c, d)));
                    }
                    out[x] = static_cast<float>(out[x] + mend);
                }
            }
        }
        std::swap(current, next);
    }

    // The scans sent, as far as the picture's end tells: those beyond the
    // last kept carried no picture.
    auto scans_sent = [&] {
        const std::int64_t all = mode.height / mode.lines_per_scan;
        return picture.scans_kept >= 0 ? std::min(all, picture.scans_kept) : all;
    };
    // The starts of sync segment idx in this scan and those around it, as the
    // slant fit places them.
    double pulse_starts[2 * kTrustReach + 1];
    auto pulses_around = [&](std::size_t idx) {
        std::size_t count = 0;
        const std::int64_t scans = scans_sent();
        for (std::int64_t j = std::max<std::int64_t>(0, scan - kTrustReach);
             j <= std::min<std::int64_t>(scans - 1, scan + kTrustReach); ++j) {
            pulse_starts[count++] = start_of(idx) + picture.slope * static_cast<double>(j - scan);
        }
        return std::span<const double>(pulse_starts, count);
    };

    // How noisy the track is, from the spread inside the sync pulses of this
    // scan and its neighbours.
    const ScanReading reading = picture.reading;
    std::optional<double> spread;
    for (std::size_t idx = 0; idx < segments && !spread; ++idx) {
        if (layout[idx].kind != SegmentKind::Sync) continue;
        spread = sync_spread_hz(store, pulses_around(idx), layout[idx].ms * clock, spm);
    }

    // The picture line a segment's pixels go to.
    auto row_of = [&](const ScanSegment& seg) {
        if (seg.channel == PixelChannel::Y2 && mode.lines_per_scan == 2) return 2 * scan + 1;
        return scan * mode.lines_per_scan;
    };

    // What the mending gives way to in noise. It trades what lies beyond an
    // edge, as the clean track shows it, for the pixels' own picture; undoing
    // the smear so also scales up the noise of the pixel's own sound, and in
    // noise a mended edge pixel comes out noisier than one read as measured.
    float* plain = next;
    std::copy(measured, measured + pixel_segments * w, plain);
    for (std::size_t idx = 0; idx < segments; ++idx) {
        if (layout[idx].kind != SegmentKind::Pixels) continue;
        float* p = plain + slot[idx] * w;
        const double px = layout[idx].ms / static_cast<double>(width);
        if (reading == ScanReading::chosen) {
            const std::int64_t guard =
                std::min(saturating_cast<std::int64_t>(std::ceil(kGuardMs / px)), width / 4);
            if (guard <= 0) continue;
            const ScanSegment& before_it = idx > 0 ? layout[idx - 1] : before;
            const ScanSegment& after_it = idx + 1 < segments ? layout[idx + 1] : after;
            const EdgeLine line{guard,
                                spread.value_or(0.0),
                                px * spm,
                                idx + 1 == segments && scan + 1 >= scans_sent(),
                                before_it.kind == SegmentKind::Tone,
                                after_it.kind == SegmentKind::Tone,
                                before_it.kind == SegmentKind::Sync,
                                after_it.kind == SegmentKind::Sync};
            read_edges(std::span<float>(p, w), std::span<float>(current + slot[idx] * w, w), line,
                       row_of(layout[idx]),
                       picture.edge_leans[static_cast<int>(layout[idx].channel)]);
            continue;
        }
        // The pixel tones within 0.6 ms of a sync pulse are taken from the
        // nearest pixel beyond that.
        const std::int64_t guard = std::min(saturating_cast<std::int64_t>(0.6 / px), width / 4);
        if (guard <= 0) continue;
        const ScanSegment& following = idx + 1 < segments ? layout[idx + 1] : mode.layouts[0][0];
        if (following.kind == SegmentKind::Sync)
            std::fill(p + width - guard, p + width, p[width - guard - 1]);
        if (idx > 0 && layout[idx - 1].kind == SegmentKind::Sync) std::fill(p, p + guard, p[guard]);
    }
    double trust = rounds > 0 && reading != ScanReading::plain ? 1.0 : 0.0;
    for (std::size_t idx = 0; idx < segments && trust > 0 && reading != ScanReading::placed;
         ++idx) {
        if (layout[idx].kind != SegmentKind::Sync) continue;
        const std::span<const double> pulses = pulses_around(idx);
        const double length = layout[idx].ms * clock;
        // Mended edges lose to the edge reading above from about 25 dB SNR
        // down, well before edges measured for placing scans turn harmful.
        trust = reading == ScanReading::chosen
                    ? edge_trust(store, pulses, length, spm, kMendSteadyHz, kMendNoisyHz)
                    : edge_trust(store, pulses, length, spm);
    }
    if (trust > 0) {
        for (std::size_t i = 0; i < pixel_segments * w; ++i)
            plain[i] = static_cast<float>(plain[i] + trust * (current[i] - plain[i]));
    }

    for (std::size_t idx = 0; idx < segments; ++idx) {
        const ScanSegment& seg = layout[idx];
        if (seg.kind != SegmentKind::Pixels) continue;
        const float* v = plain + slot[idx] * w;
        const std::int64_t row = row_of(seg);
        auto& line = picture.lines[static_cast<int>(seg.channel)][row];
        if (line.empty()) line.assign(w, 0.0f);
        auto level = [&](std::int64_t x) { return static_cast<float>(hz_to_level(v[x])); };
        if (width >= 3) {
            line[0] = level(0);
            line[width - 1] = level(width - 1);
            for (std::int64_t x = 1; x + 1 < width; ++x) {
                const float p = level(x - 1), c = level(x), n = level(x + 1);
                line[x] = std::max(std::min(p, c), std::min(std::max(p, c), n));
            }
        } else {
            for (std::int64_t x = 0; x < width; ++x)
                line[x] = level(x);
        }
    }
    compose_rows(picture, scan);

    // Inside a line each pixel ends up the median of itself and its two
    // neighbours on the line; the first and last pixel have no neighbour
    // beyond the edge, and in noise they came out far noisier than the rest.
    // They are smoothed across the lines instead, with the first and last
    // pixels of the lines above and below, as far as the track is too noisy to
    // mend them, and each only as far as it differs from this one by about the
    // noise: a frame or lettering at the edge runs down the lines and keeps its
    // level, and a step from one line to the next stays a step.
    if (reading != ScanReading::chosen || rounds == 0 || width < 2) return;
    // The rows this scan composed: for colour sent a line at a time, the
    // even row of a pair is composed again once the odd row is in.
    std::int64_t lo = scan * mode.lines_per_scan, hi = lo;
    if (mode.colour != Colour::rgb && mode.lines_per_scan == 1) lo = scan - scan % 2;
    if (mode.colour != Colour::rgb && mode.lines_per_scan == 2) hi = lo + 1;
    // The noise of one pixel's mean on the 0..255 scale, for the shortest
    // pixels of the scan.
    double samples = std::numeric_limits<double>::infinity();
    for (const ScanSegment& seg : layout) {
        if (seg.kind == SegmentKind::Pixels)
            samples = std::min(samples, seg.ms / static_cast<double>(width) * clock);
    }
    const double sp = spread.value_or(0.0);
    const double clicks = std::max(1.0, sp / kClickHz);
    const double level_noise =
        sp / std::sqrt(std::max(1.0, samples)) * clicks * clicks * 255.0 / 800.0;
    smooth_edge_columns(picture, lo, hi, static_cast<float>(1 - trust),
                        static_cast<float>(kAcross * level_noise));
}

}  // namespace corvane::sstv
