#include "corvane/sstv/decoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/numeric.hpp"

namespace corvane::sstv {

namespace {

// How long the tone right after the sync pulse lasts (ms); without one, no
// bound.
double porch_ms_after_sync(const SstvMode& mode) {
    const Layout& layout = mode.layouts[0];
    for (std::size_t i = 0; i < layout.size(); ++i) {
        if (layout[i].kind != SegmentKind::Sync) continue;
        const ScanSegment& next = layout[(i + 1) % layout.size()];
        return next.kind == SegmentKind::Tone ? next.ms : std::numeric_limits<double>::infinity();
    }
    return std::numeric_limits<double>::infinity();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The spread of the track inside sync pulses (Hz) up to which each scan's own
// pulse end places the picture, and from which the mean track's does.
constexpr double kSteadyHz = 20, kNoisyHz = 35;
constexpr double kInf = std::numeric_limits<double>::infinity();

int parity(int code) {
    int ones = 0;
    for (int b = 0; b < 7; ++b)
        ones += (code >> b) & 1;
    return ones & 1;
}
}  // namespace

Decoder::Decoder(const std::vector<SstvMode>& modes, double out_rate, PictureHooks hooks)
    : spm_(out_rate / 1000.0), out_rate_(out_rate), hooks_(std::move(hooks)) {
    for (const SstvMode& m : modes) {
        auto shared = std::make_shared<const SstvMode>(m);
        modes_.push_back(shared);
        modes_by_vis_[m.vis] = shared;
    }
    std::stable_sort(modes_.begin(), modes_.end(), [](const auto& a, const auto& b) {
        return total_less(a->scan_ms, b->scan_ms);
    });
}

void Decoder::set_locked(std::optional<SstvMode> mode) {
    locked_ = mode ? std::make_shared<const SstvMode>(std::move(*mode)) : nullptr;
}

void Decoder::append(std::span<const FmOutput> outputs) {
    store_.append(outputs);
}

std::optional<Receiving> Decoder::receiving() const {
    if (!picture_) return std::nullopt;
    return Receiving{picture_->mode->name, picture_->lines_done, picture_->mode->height};
}

void Decoder::step() {
    for (;;) {
        if (!picture_) {
            if (auto found = vis_scan()) {
                start_picture(*found, true);
                continue;
            }
            if (auto found = sync_scan()) {
                start_picture(*found, false);
                continue;
            }
            trim();
            return;
        }
        if (follow() == Follow::wait) return;
    }
}

void Decoder::finish_current(PictureState outcome) {
    if (picture_) finish_picture(outcome);
}

std::optional<Decoder::Found> Decoder::vis_scan() {
    const double spm = spm_;
    const double end = store_.end();
    double e = std::max(vis_position_, static_cast<double>(store_.base()) + 290 * spm);
    vis_position_ = e;
    auto mean = [&](double from, double to) {
        return store_.mean_hz(e + from * spm, e + to * spm);
    };
    while (end >= e + 300 * spm) {
        bool ok = false;
        double margin_best = -kInf;
        int code_best = -1;
        const double w = mean(-280, -20) - 1900;
        ok = std::fabs(w) <= 250 && std::fabs(mean(-280, -150) - mean(-150, -20)) <= 50 &&
             std::fabs(mean(5, 25) - (w + 1200)) <= 90;
        for (int b = 0; ok && b < 8; ++b) {
            const double bit = mean(35 + 30 * b, 55 + 30 * b) - w;
            ok = bit >= 1010 && bit <= 1390;
        }
        ok = ok && std::fabs(mean(275, 295) - (w + 1200)) <= 90;
        if (ok) {
            double v[8];
            for (int b = 0; b < 8; ++b) {
                const double a = e + (35 + 30 * b) * spm;
                const double one = store_.tone_power(a, a + 20 * spm, w + 1100, out_rate_);
                const double zero = store_.tone_power(a, a + 20 * spm, w + 1300, out_rate_);
                v[b] = std::log((one + 1e-12) / (zero + 1e-12));
            }
            for (const auto& [code, mode] : modes_by_vis_) {
                double lowest_one = kInf, highest_zero = -kInf;
                for (int b = 0; b < 8; ++b) {
                    const int expected = b < 7 ? (code >> b) & 1 : parity(code);
                    if (expected) {
                        lowest_one = std::min(lowest_one, v[b]);
                    } else {
                        highest_zero = std::max(highest_zero, v[b]);
                    }
                }
                const double margin = lowest_one - highest_zero;
                if (margin >= 0.35 && (code_best < 0 || margin > margin_best)) {
                    margin_best = margin;
                    code_best = code;
                }
            }
        }
        if (ok && code_best >= 0) {
            if (run_best_code_ == -1) {
                run_first_ = e;
                run_best_margin_ = -kInf;
                run_mistune_sum_ = 0;
                run_count_ = 0;
            }
            if (margin_best > run_best_margin_) {
                run_best_margin_ = margin_best;
                run_best_code_ = code_best;
            }
            run_last_ = e;
            run_mistune_sum_ += w;
            run_count_ += 1;
        } else if (run_best_code_ != -1) {
            auto mode = locked_ ? locked_ : modes_by_vis_.at(run_best_code_);
            run_best_code_ = -1;
            const double start = (run_first_ + run_last_) / 2 + (mode->lead_in_ms + 300) * spm;
            const double mistune = run_mistune_sum_ / run_count_ + store_.offset_hz();
            return Found{std::move(mode), start, mistune};
        }
        e += spm;
        vis_position_ = e;
    }
    return std::nullopt;
}

std::optional<Decoder::Found> Decoder::sync_scan() {
    const double spm = spm_;
    const double end = store_.end();
    sync_position_ = std::max(sync_position_, static_cast<double>(store_.base()));
    while (sync_position_ + spm <= end) {
        const double m = store_.likeness_integral(sync_position_, sync_position_ + spm) / spm;
        if (m > 0.5 && !in_pulse_) {
            in_pulse_ = true;
            pulse_start_ = sync_position_;
        } else if (m <= 0.5 && in_pulse_) {
            in_pulse_ = false;
            const double p = pulse_start_ + 0.5 * spm;
            const double width = sync_position_ - pulse_start_;
            const SyncPulse pulse{p, width, store_.mean_hz(p + width / 4, p + 3 * width / 4)};
            pulses_.push_back(pulse);
            while (!pulses_.empty() && pulses_.front().position < p - 4500 * spm) {
                pulses_.pop_front();
            }
            if (auto found = chain_test(pulse)) return found;
        }
        sync_position_ += 1;
    }
    return std::nullopt;
}

std::optional<Decoder::Found> Decoder::chain_test(const SyncPulse& pulse) {
    const double spm = spm_;
    auto try_mode = [&](const std::shared_ptr<const SstvMode>& mode) -> std::optional<Found> {
        const double tol_w = std::max(0.3 * mode->sync_ms, 1.5) * spm;
        const double sync_w = mode->sync_ms * spm;
        if (!(std::fabs(pulse.width - sync_w) <= tol_w)) return std::nullopt;
        double hz[6] = {pulse.hz};
        double oldest = 0;
        for (int m = 1; m <= 5; ++m) {
            const double expected = pulse.position - m * mode->scan_ms * spm;
            const double tol = (2 + 0.005 * m * mode->scan_ms) * spm;
            const SyncPulse* match = nullptr;
            for (const SyncPulse& q : pulses_) {
                if (std::fabs(q.position - expected) <= tol &&
                    std::fabs(q.width - sync_w) <= tol_w) {
                    match = &q;
                    break;
                }
            }
            if (match == nullptr) return std::nullopt;
            hz[m] = match->hz;
            oldest = match->position;
        }
        std::sort(hz, hz + 6, total_less<double>);
        const double mistune = std::clamp(store_.offset_hz() + hz[3] - 1200, -250.0, 250.0);
        return Found{mode, oldest - mode->sync_offset_ms * spm, mistune};
    };
    if (locked_) return try_mode(locked_);
    for (const auto& mode : modes_) {
        if (auto found = try_mode(mode)) return found;
    }
    return std::nullopt;
}

void Decoder::start_picture(const Found& found, bool from_vis) {
    const SstvMode& mode = *found.mode;
    Picture picture;
    picture.pixels.assign(static_cast<std::size_t>(mode.width * mode.height), 0xFF000000u);
    picture.mode = found.mode;
    picture.mistune_hz = found.mistune;
    picture.from_vis = from_vis;
    picture.scan_positions.assign(static_cast<std::size_t>(mode.scans()), kNaN);
    for (auto& lines : picture.lines)
        lines.resize(static_cast<std::size_t>(mode.height));
    picture.nominal_scan = mode.scan_ms * spm_;
    picture.slope = picture.nominal_scan;
    picture.intercept = found.start;
    picture.last_good_position = found.start;
    picture.announced = from_vis;
    picture.reading = reading_;

    store_.set_offset(found.mistune, true);
    vis_position_ = std::max(vis_position_, found.start);
    run_best_code_ = -1;
    sync_position_ = std::max(sync_position_, found.start);
    in_pulse_ = false;
    pulses_.clear();
    picture_ = std::move(picture);
    if (from_vis && hooks_.announce) hooks_.announce(*picture_);
}

Decoder::Follow Decoder::follow() {
    Picture& pic = *picture_;
    const SstvMode& mode = *pic.mode;
    const double spm = spm_;
    const std::uint64_t scans = static_cast<std::uint64_t>(mode.scans());
    const double end = store_.end();

    if (end - pic.last_good_position > std::max(3 * mode.scan_ms, 1500.0) * spm) {
        vis_position_ = std::max(vis_position_, pic.last_good_position);
        if (auto found = vis_scan()) {
            finish_picture(PictureState::signal_lost);
            start_picture(*found, true);
            return Follow::wait;
        }
        if (!pic.from_vis && pic.last_good_scan >= 0 &&
            end - pic.last_good_position > std::max(5 * mode.scan_ms, 3000.0) * spm) {
            finish_picture(PictureState::complete);
            return Follow::ended;
        }
    }

    const double half = (std::min(mode.sync_ms, 10.0) + 4) * spm;
    const std::size_t candidates = saturating_cast<std::size_t>(4 * half) + 1;
    scores_.resize(candidates);
    for (std::uint64_t k = pic.next_scan;; ++k) {
        if (k >= scans) {
            finish_picture(PictureState::complete);
            return Follow::ended;
        }
        const double s_k = pic.slope * static_cast<double>(k) + pic.intercept;
        if (s_k + pic.slope + half > end) return Follow::wait;
        if (s_k - pic.last_good_position > 10000 * spm) {
            finish_picture(PictureState::signal_lost);
            return Follow::ended;
        }

        // Sync search: mean likeness inside the pulse minus just after it.
        const double x = s_k + mode.sync_offset_ms * spm * (pic.slope / pic.nominal_scan);
        const double len = mode.sync_ms * spm;
        const double after = std::min(mode.sync_ms, 5.0) * spm;
        std::size_t best = 0;
        for (std::size_t l = 0; l < candidates; ++l) {
            const double y = x - half + 0.5 * static_cast<double>(l);
            scores_[l] = store_.likeness_integral(y, y + len) / len -
                         store_.likeness_integral(y + len, y + len + after) / after;
            if (scores_[l] > scores_[best]) best = l;
        }
        if (scores_[best] >= 0.5) {
            double d = 0;
            if (best > 0 && best + 1 < candidates) {
                const double c = scores_[best - 1] - 2 * scores_[best] + scores_[best + 1];
                if (c < 0)
                    d = std::clamp(0.5 * (scores_[best - 1] - scores_[best + 1]) / c, -0.5, 0.5);
            }
            double y = x - half + 0.5 * (static_cast<double>(best) + d);
            // The search leans on the sync's likeness, which ramps over 1200-1450 Hz
            // only: the slope from a picture tone down to the sync reaches it late,
            // and the pulse is placed late. The sync's end, from 1200 Hz up to the
            // 1500 Hz porch, is smeared alike on both sides of its middle: measure
            // where it lies and place the pulse back from it.
            const double ratio = pic.slope / pic.nominal_scan;
            const double pulse = mode.sync_ms * spm * ratio;
            // The earlier readings keep their measure as it was.
            const bool anew =
                pic.reading != ScanReading::plain && pic.reading != ScanReading::trusted;
            // The measure reaches as far either side of the edge: noise takes
            // likeness from the pulse and gives it to the porch alike, and a
            // window past a short porch into the pixels would leave the edge
            // measured early.
            double h = std::min(1.0 * spm, pulse / 2);
            if (anew) h = std::min(h, porch_ms_after_sync(mode) * spm * ratio);
            auto end_of = [&](double from) {
                const double a = from + pulse - h;
                return a + store_.below_integral(a, a + 2 * h, 1200.0, 1500.0);
            };
            double edge = end_of(y);
            // In noise a long porch after the pulse looks partly like it, and
            // the search places the pulse late, often by more than the edge
            // measure accepts; the pulses so left late pull every scan late.
            // Measured again around the first reading, the edge is found.
            if (anew && !(std::fabs(edge - pulse - y) < h / 2)) {
                const double again = end_of(edge - pulse);
                if (std::fabs(again - edge) < h / 2) {
                    y = edge - pulse;
                    edge = again;
                }
            }
            // In noise the measured edge wanders, but the slant fit over all
            // scans evens that out and the picture as a whole still gains.
            if (std::fabs(edge - pulse - y) < h / 2) {
                double trust = 1;
                if (pic.reading == ScanReading::plain) trust = 0;
                if (pic.reading == ScanReading::trusted) {
                    // This pulse and the four before it.
                    double starts[5];
                    std::size_t count = 0;
                    for (std::uint64_t j = 0; j < 5 && j <= k; ++j)
                        starts[count++] = y - pic.slope * static_cast<double>(j);
                    trust = edge_trust(store_, std::span<const double>(starts, count), pulse, spm);
                }
                y += trust * (edge - pulse - y);
            }
            pic.scan_positions[k] = y;
            pic.syncs_found += 1;
            if (std::fabs(y - x) <= 2 * spm) {
                const auto scan = static_cast<std::int64_t>(k);
                if (scan == pic.last_matched_scan + 1) {
                    pic.last_good_position = y;
                    pic.last_good_scan = scan;
                }
                pic.last_matched_scan = scan;
                pic.good_syncs += 1;
            }
        }

        slant_fit(pic);
        decode_scan(store_, spm, pic, k, scratch_);
        pic.next_scan = k + 1;
        pic.lines_done = (k + 1) * static_cast<std::uint64_t>(mode.lines_per_scan);

        if (!pic.announced) {
            if (pic.good_syncs >= 6) {
                pic.announced = true;
                if (hooks_.announce) hooks_.announce(pic);
                if (hooks_.progress) hooks_.progress(pic);
            } else if (k >= 11) {
                drop_picture();
                return Follow::ended;
            }
        } else if (hooks_.progress) {
            hooks_.progress(pic);
        }
    }
}

void Decoder::slant_fit(Picture& pic) const {
    const std::uint64_t scans = static_cast<std::uint64_t>(pic.mode->scans());
    const std::uint64_t last = std::min(scans - 1, pic.next_scan);
    const double nominal = pic.nominal_scan;
    // Sums are taken relative to the first known scan for precision; the fit is the same.
    double k0 = 0, y0 = 0;
    bool have_origin = false;
    struct Line {
        double slope, intercept;
    };
    auto pass = [&](const Line* within) -> std::optional<Line> {
        double n = 0, sk = 0, sy = 0, skk = 0, sky = 0;
        std::uint64_t kmin = 0, kmax = 0;
        for (std::uint64_t k = 0; k <= last; ++k) {
            const double y = pic.scan_positions[k];
            if (std::isnan(y)) continue;
            const double kd = static_cast<double>(k);
            if (within != nullptr &&
                !(std::fabs(y - (within->slope * kd + within->intercept)) <= 3 * spm_)) {
                continue;
            }
            if (!have_origin) {
                k0 = kd;
                y0 = y;
                have_origin = true;
            }
            if (n == 0) kmin = k;
            kmax = k;
            const double dk = kd - k0, dy = y - y0;
            n += 1;
            sk += dk;
            sy += dy;
            skk += dk * dk;
            sky += dk * dy;
        }
        if (n == 0) return std::nullopt;
        double slope = nominal;
        if (n >= 2 && kmax - kmin >= 4) {
            const double fitted = (n * sky - sk * sy) / (n * skk - sk * sk);
            if (std::fabs(fitted / nominal - 1) <= 0.005) slope = fitted;
        }
        // Back from the relative origin to the sync position of scan 0.
        const double intercept = (sy - slope * sk) / n + y0 - slope * k0;
        return Line{slope, intercept};
    };
    auto first = pass(nullptr);
    if (!first) return;
    Line line = *first;
    if (auto second = pass(&line)) line = *second;
    // Each pulse's end, measured on its own scan, leans in noise: the noise
    // takes more from the pulse than it gives back to a short porch smeared
    // with bright pixels, and now and then a pulse is found a porch late. The
    // lean is alike on every scan, so the fit keeps it and the whole picture
    // is placed off. Averaged over many scans first, the track is nearly
    // clean, and its pulse end is measured without the lean: once for the
    // earlier and once for the later half of the scans, for the slant too.
    const bool anew = pic.reading != ScanReading::plain && pic.reading != ScanReading::trusted;
    if (anew) {
        const SstvMode& mode = *pic.mode;
        const double ratio = line.slope / nominal;
        const double pulse = mode.sync_ms * spm_ * ratio;
        // The same reach either side of the edge as the measure per scan.
        const double h =
            std::min({1.0 * spm_, pulse / 2, porch_ms_after_sync(mode) * spm_ * ratio});
        const double inset = std::min(1.0 * spm_, pulse / 4);
        const auto bins = static_cast<std::size_t>(std::ceil(2 * h));
        const double bin = 2 * h / static_cast<double>(bins);
        std::vector<double> used;
        for (std::uint64_t k = 0; k <= last; ++k) {
            const double y = pic.scan_positions[k];
            const double kd = static_cast<double>(k);
            if (std::fabs(y - (line.slope * kd + line.intercept)) <= 3 * spm_) used.push_back(kd);
        }
        // Where the pulse end of the mean track over used[from, to) lies
        // from the line, and at which scan on the mean.
        std::vector<double> track(bins);
        auto lean = [&](std::size_t from, std::size_t to) {
            std::fill(track.begin(), track.end(), 0.0);
            double level = 0, at = 0;
            for (std::size_t u = from; u < to; ++u) {
                const double y = line.slope * used[u] + line.intercept;
                const double a = y + pulse - h;
                for (std::size_t b = 0; b < bins; ++b) {
                    const double c = a + bin * static_cast<double>(b);
                    track[b] += store_.mean_hz(c, c + bin);
                }
                level += store_.mean_hz(y + inset, y + pulse - inset);
                at += used[u];
            }
            const double n = static_cast<double>(to - from);
            // Noise lifts the mean track inside the pulse a little (the
            // demodulator's clicks lean towards mid band): measure from there.
            const double low = std::clamp(level / n, 1100.0, 1400.0);
            double edge = 0;
            for (double sum : track)
                edge += bin * std::clamp((1500.0 - sum / n) / (1500.0 - low), 0.0, 1.0);
            return std::pair{at / n, edge - h};
        };
        // On a steady track each scan's own measure has no lean and is exact
        // where the mean track's is not quite (the mean of pixels smeared
        // into the porch differs scan to scan): it gives way as the pulses
        // turn noisy, as the mending of edge pixels does.
        std::vector<double> starts;
        for (double k : used)
            starts.push_back(line.slope * k + line.intercept);
        const double noisy = 1 - edge_trust(store_, starts, pulse, spm_, kSteadyHz, kNoisyHz);
        // Enough scans that the mean track is far steadier than one scan.
        constexpr std::size_t kLeast = 16;
        const std::size_t half = used.size() / 2;
        if (noisy > 0 && half >= kLeast) {
            const auto [k1, d1] = lean(0, half);
            const auto [k2, d2] = lean(half, used.size());
            const double slope = line.slope + noisy * (d2 - d1) / (k2 - k1);
            if (std::fabs(slope / nominal - 1) <= 0.005) {
                line.intercept += noisy * d1 - (slope - line.slope) * k1;
                line.slope = slope;
            } else {
                line.intercept += noisy * (d1 + d2) / 2;
            }
        } else if (noisy > 0 && used.size() >= kLeast / 2) {
            line.intercept += noisy * lean(0, used.size()).second;
        }
    }
    pic.slope = line.slope;
    pic.intercept = line.intercept - pic.mode->sync_offset_ms * spm_ * (line.slope / nominal);
    pic.slant_ppm = (line.slope / nominal - 1) * 1e6;
}

void Decoder::resume_after(double end_position) {
    vis_position_ = std::max(vis_position_, end_position);
    sync_position_ = std::max(sync_position_, end_position);
    in_pulse_ = false;
    pulses_.clear();
    store_.set_offset(0, false);
}

void Decoder::drop_picture() {
    const Picture& pic = *picture_;
    const double end_position = pic.slope * static_cast<double>(pic.next_scan) + pic.intercept;
    picture_.reset();
    resume_after(end_position);
}

void Decoder::finish_picture(PictureState outcome) {
    if (!picture_->announced) {
        drop_picture();
        return;
    }
    Picture pic = std::move(*picture_);
    picture_.reset();
    const SstvMode& mode = *pic.mode;
    std::int64_t n = static_cast<std::int64_t>(pic.next_scan);
    if (!(outcome == PictureState::complete && pic.from_vis)) {
        n = std::max<std::int64_t>(0, std::min(n, pic.last_good_scan + 1));
    }
    slant_fit(pic);
    pic.scans_kept = n;
    for (std::int64_t k = 0; k < n; ++k) {
        decode_scan(store_, spm_, pic, static_cast<std::uint64_t>(k), scratch_);
    }
    const std::int64_t first_black = n * mode.lines_per_scan;
    std::fill(pic.pixels.begin() + first_black * mode.width, pic.pixels.end(), 0xFF000000u);
    pic.lines_done = static_cast<std::uint64_t>(first_black);
    pic.state = outcome;
    const double end_position = pic.slope * static_cast<double>(n) + pic.intercept;
    pic.ms_after_end = outcome == PictureState::interrupted
                           ? 0.0
                           : std::max(0.0, (store_.end() - end_position) / spm_);
    resume_after(end_position);
    if (hooks_.finish) hooks_.finish(pic);
}

void Decoder::trim() {
    const double by_vis = vis_position_ - 320 * spm_;
    const double by_sync = sync_position_ - spm_;
    const double keep_from = std::floor(std::isnan(by_vis) ? by_sync : std::min(by_vis, by_sync));
    store_.trim(keep_from);
}

}  // namespace corvane::sstv
