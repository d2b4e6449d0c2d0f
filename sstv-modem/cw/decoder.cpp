#include "corvane/cw/decoder.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "corvane/numeric.hpp"

namespace corvane::cw {

namespace {
// Pitches are searched below this share of the filtered rate: above it a
// tone's alias folds back into the band.
constexpr double kTopOfBand = 0.45;
// Sound is within +-1; far beyond it a sample is clipped.
constexpr float kMaxSample = 1000;
constexpr std::size_t kRows = 100;
constexpr std::size_t kGuardRows = 12;
// How far a keyed tone's power stands above the bins beside it and the band's
// floor while it sounds. A tone at 0 dB SNR in 2500 Hz stands some 100 times
// above the noise in its 25 Hz bin; noise picked out by the search stands at
// most about 6 times above its own neighbours.
constexpr double kStandOut = 8;
// A voice's harmonics sound together: while the candidate sounds, the rest of
// the band gains more than this share of its power. A keyed tone's own
// spread and unrelated signals stay well below it.
constexpr double kKeyedAlong = 0.3;
// Beside a stronger steady signal the band's relative rise is small, but it
// still rises by at least what the tone's bin rises.
constexpr double kToneRise = 1.0;
// A keyed oscillator holds its pitch from mark to mark: two thirds of the
// marks lie within 2.5 Hz of their median pitch even at -3 dB. A voice's
// harmonic glides within and between syllables, by 4 Hz and more even for a
// high voice's fundamental at the band's low edge.
constexpr std::size_t kSteadyMarks = 5;
constexpr double kSteadyHz = 2.5;
// Once proved, a keyed tone's marks stay within this of the pitch they
// follow; a voice's harmonic passing the lock's pitch lands anywhere within
// the keyer's filter, some 60 Hz either way.
constexpr double kFollowHz = 5;
// Even a short mark's pitch in noise stays within this of the tone's.
constexpr double kFarHz = 15;
// A lock this far or more from the steady marks it keys was taken beside
// them: on a voice's harmonic near the call, or where noise pulled the
// search's pitch. It may be moved to them this many times before the search
// locks anew.
constexpr double kBesideHz = 10;
constexpr int kRetunes = 3;
// A shorter mark's pitch may fit by chance.
constexpr double kMeasuredMark = 20;
// How much the newest marks (see `stray`) speak against a trusted lock
// before it loses its trust; and against the marks that proved a lock, for
// what came before them to be something else.
constexpr int kStrayMarks = 5;
constexpr int kLeadingStray = 2;
// A voice's harmonic comes and goes with its formants: from the space before
// to the mark, the rest of the band gains or loses more than this many times
// the harmonic's power. A keyed tone adds only itself, and another station
// keyed beside it about as much again.
constexpr double kAlongMark = 1.5;
constexpr double kAlongShare = 0.4;
constexpr double kFlicker = 4;
// The band's rise with a keyed tone's marks, in the tone's power: 1 for the
// tone alone, 0 for a tone that only takes over from another.
constexpr double kKeyedRise = 0.5;
// The median over the newest this many marks proves it, and once trusted
// must stay above kShiftedRise.
constexpr std::size_t kRiseMarks = 8;
constexpr double kShiftedRise = 0.3;
// Beside a voice the band swings with its syllables by more than the tone's
// power from mark to mark, and the median rise tells nothing; a keyer's
// dots and dashes, within this share of a dot (or three), still tell keyed
// Morse from a shifted tone, whose marks last any number of its bits.
constexpr double kCleanDot[2] = {0.75, 1.3};
// Beside a signal this many times stronger than the tone, the band's rise
// with a mark drowns in that signal's own swings and tells nothing.
constexpr double kCrowded = 2.5;
constexpr std::size_t kNotes = 40;
// A space this long is the quiet between overs or words, or the silence
// before a signal: no measure of what sounds between its marks (RTTY's other
// tone).
constexpr double kQuietSpace = 500;
// The slowest Morse read (4 WPM): a beacon's carrier keyed a second on, a
// second off, is no Morse.
constexpr double kSlowestDot = 300;
// A lock that has not proved keyed Morse in this many rows is on something
// else (PSK31 beside the call): the search then looks past its pitch until
// that signal has not passed the search for kRejectedGoneRows.
constexpr std::size_t kUnprovedRows = 50;
constexpr std::size_t kRejectedGoneRows = 50;
// A lock taken over from a steady one gets longer to prove itself (a steady
// tone drifting out of its lock takes a while), but not for ever: PSK31
// starting beside a proved call would hold it and lose the call.
constexpr std::size_t kUnprovedFollowRows = 3 * kUnprovedRows;
// A quiet this many dots long, longer than a word space, ends a call.
constexpr double kOverEnded = 8;
// A transmitter keys its marks at one strength; a voice's harmonic at the
// call's pitch is rarely within this factor of it.
constexpr double kToneApart = 1.5;
// A mark shorter than the first of these many dots, or between the other
// two, is neither a keyed dot nor a dash.
constexpr double kNeither[3] = {0.75, 1.5, 2.5};
// A static crash lifts the band for a few ms far above what sounded before
// and after; the shortest Morse dot (60 WPM) lasts 20 ms. The band's level
// is taken in pieces of kPieceMs: a stretch above kClickAbove times the lower
// quartile of the recent pieces plus the tone, and kClickAboveBefore times
// the piece before it, back within kClickMs (and a piece it shares) to at
// most kClickCalm times that piece, is a click and leaves the run's powers.
// A voice's syllables stand out less against the band or stay up longer.
constexpr double kPieceMs = 5;
constexpr double kClickMs = 10;
constexpr double kClickAbove = 30;
constexpr double kClickCalm = 3;
constexpr double kClickAboveBefore = 10;
// The keyer's filter rings for a while after a click: a mark it keys then is
// the click's too.
constexpr double kClickRingMs = 20;
constexpr std::size_t kPieceLevels = 40;
}  // namespace

CwDecoder::CwDecoder(std::uint32_t rate, double min_hz, double max_hz)
    : filter_(rate, 2800),
      rate_(filter_.out_rate()),
      block_(std::max<std::size_t>(16, saturating_cast<std::size_t>(0.04 * rate_))),
      spacing_(rate_ / static_cast<double>(block_)),
      first_bin_(saturating_cast<std::int64_t>(std::ceil(min_hz / spacing_))),
      bins_(static_cast<std::size_t>(std::max<std::int64_t>(
          1, saturating_cast<std::int64_t>(
                 std::floor(std::min(max_hz, kTopOfBand * rate_) / spacing_) -
                 static_cast<double>(first_bin_) + 1)))),
      ring_length_(saturating_cast<std::size_t>(4 * rate_)),
      lock_hold_(saturating_cast<std::uint64_t>(0.4 * rate_)),
      piece_length_(
          std::max<std::size_t>(1, saturating_cast<std::size_t>(kPieceMs / 1000 * rate_))),
      keyer_(rate_, [this](bool down, double run) { on_run(down, run); }) {
    const auto k = static_cast<std::int64_t>(bins_);
    guard_first_ = static_cast<std::size_t>(std::clamp<std::int64_t>(
        saturating_round<std::int64_t>(1100 / spacing_) - first_bin_, 0, k));
    const std::int64_t e = saturating_round<std::int64_t>(2400 / spacing_) - first_bin_;
    guard_end_ = e < 0 ? 1 : static_cast<std::size_t>(std::min(e + 1, k));
    coefficient_.resize(bins_);
    for (std::size_t i = 0; i < bins_; ++i) {
        const double hz = (static_cast<double>(first_bin_) + static_cast<double>(i)) * spacing_;
        coefficient_[i] = 2 * std::cos(2 * std::numbers::pi * hz / rate_);
    }
    s1_.assign(bins_, 0.0);
    s2_.assign(bins_, 0.0);
    history_.assign(kRows * bins_, 0.0f);
    mean_.resize(bins_);
    sorted_mean_.resize(bins_);
    scratch_.reserve(kRows);
    row_total_.resize(kRows);
    ring_.assign(ring_length_, 0.0f);
    replay_.reserve(ring_length_);
    timing_.set_trusted(false);
    piece_levels_.reserve(kPieceLevels);
    sorted_levels_.reserve(kPieceLevels);
}

void CwDecoder::process(std::span<const float> block) {
    for (float x : block) {
        // One NaN would poison every filter state, and finite samples far
        // beyond full scale can still sum to one in the filter.
        x = std::isfinite(x) ? std::clamp(x, -kMaxSample, kMaxSample) : 0.0f;
        if (auto y = filter_.push(x)) on_sample(*y);
    }
}

void CwDecoder::on_sample(float y) {
    const double yd = y;
    double* s1 = s1_.data();
    double* s2 = s2_.data();
    const double* c = coefficient_.data();
    for (std::size_t i = 0; i < bins_; ++i) {
        const double s0 = yd + c[i] * s1[i] - s2[i];
        s2[i] = s1[i];
        s1[i] = s0;
    }
    if (++block_count_ == block_) {
        block_end();
        block_count_ = 0;
    }
    if (ring_length_ > 0) {
        ring_[ring_write_] = y;
        ring_write_ = (ring_write_ + 1) % ring_length_;
        ring_fill_ = std::min(ring_fill_ + 1, ring_length_);
        ++heard_;
    }

    if (wideband_) {
        if (!previous_wideband_) {
            if (locked_ && *locked_ >= 1100 && *locked_ <= 2400) {
                // What the lock heard of the signal itself (a VIS leader
                // reads as a dash) is no Morse.
                const double heard = static_cast<double>(signal_rows() * block_) / rate_ * 1000;
                timing_.drop_last(heard - keyer_.run_length());
                end_lock();
                locked_.reset();
            }
            // A pitch found before the signal is no guide to what follows it.
            found_.reset();
            previous_bin_ = -1;
        }
        previous_wideband_ = true;
        since_clear_ = 0;
        candidate_.reset();
        stable_ = 0;
        return;
    }
    if (since_clear_ != UINT64_MAX) ++since_clear_;
    if (previous_wideband_) {
        previous_wideband_ = false;
        // The flag clears a dozen blocks after the signal ended; what came in
        // those blocks is heard again rather than lost.
        since_clear_ = after_wideband_ * block_;
        if (locked_) {
            const double gap = timing_.dot() ? 10 * *timing_.dot() : 1000.0;
            timing_.push(false, gap);
            clock_ms_ += gap;
            // The keyer keeps the levels it had before the signal: the
            // silence since is no measure of the Morse that may follow.
            load_replay();
            replay(0);
            return;
        }
    }
    if (candidate_and_lock()) return;
    if (locked_) feed_keyer(y);
    if (retune_ && locked_) {
        // The keyer was tuned beside the marks it keyed: it is tuned to them
        // and reads what it holds again from their pitch.
        candidate_ = *locked_ + *retune_;
        ++retunes_;
        lock();
    }
}

void CwDecoder::block_end() {
    const double n2 = static_cast<double>(block_) * static_cast<double>(block_);
    float* row = history_.data() + row_ * bins_;
    for (std::size_t i = 0; i < bins_; ++i) {
        row[i] = static_cast<float>(
            (s1_[i] * s1_[i] + s2_[i] * s2_[i] - coefficient_[i] * s1_[i] * s2_[i]) / n2);
        s1_[i] = 0;
        s2_[i] = 0;
    }
    if (blocks_seen_ < static_cast<int>(kGuardRows)) {
        ++blocks_seen_;
    } else {
        wideband_guard();
    }
    row_ = (row_ + 1) % kRows;
    rows_filled_ = std::min(rows_filled_ + 1, kRows);
    if (released_) {
        released_ = false;
        after_wideband_ = rows_after_wideband();
        // Only rows heard after the signal take part in the next searches.
        rows_filled_ = after_wideband_;
    }
    if (locked_ && !steady_) {
        const std::int64_t bin = saturating_round<std::int64_t>(*locked_ / spacing_) - first_bin_;
        const std::size_t limit = follows_steady_ ? kUnprovedFollowRows : kUnprovedRows;
        if (++unproved_rows_ >= limit && bin != rejected_bin_) {
            rejected_bin_ = bin;
            rejected_unseen_ = 0;
        }
    } else {
        unproved_rows_ = 0;
    }
    if (rejected_bin_ >= 0 && ++rejected_unseen_ >= kRejectedGoneRows) rejected_bin_ = -1;
    if (!wideband_ && rows_filled_ >= 25) pitch_search();
}

void CwDecoder::wideband_guard() {
    double v = 0, u = 0;
    double row_sums[kGuardRows];
    std::vector<double>& bin_sums = sorted_mean_;  // scratch; the search refills it
    std::fill(bin_sums.begin(), bin_sums.end(), 0.0);
    for (std::size_t j = 0; j < kGuardRows; ++j) {
        const float* row = history_.data() + ((row_ + kRows - j) % kRows) * bins_;
        double sum = 0;
        for (std::size_t i = 0; i < bins_; ++i) {
            sum += row[i];
            bin_sums[i] += row[i];
            if (i >= guard_first_ && i < guard_end_) u += row[i];
        }
        row_sums[j] = sum;
        v += sum;
    }
    std::sort(row_sums, row_sums + kGuardRows, total_less<double>);
    double b = 0;
    for (std::size_t j = 0; j < bins_; ++j) {
        double three = bin_sums[j];
        if (j > 0) three += bin_sums[j - 1];
        if (j + 1 < bins_) three += bin_sums[j + 1];
        b = std::max(b, three);
    }
    const double r1 = row_sums[1], r6 = row_sums[6];
    if (v > 0 && r1 > 0 && b < 0.65 * v && u >= 0.9 * v && r1 >= 0.15 * r6) {
        wideband_ = true;
        release_count_ = 0;
    } else if (wideband_ && ++release_count_ >= 12) {
        wideband_ = false;
        released_ = true;
    }
}

bool CwDecoder::signal_row(const float* row, double level) const {
    double v = 0, u = 0;
    for (std::size_t i = 0; i < bins_; ++i) {
        v += row[i];
        if (i >= guard_first_ && i < guard_end_) u += row[i];
    }
    // One 40 ms row of a picture spills a little of its power out of the band.
    return v > 0.02 * level && u >= 0.75 * v;
}

std::size_t CwDecoder::rows_after_wideband() const {
    // The flag clears 12 blocks after the guard's window first failed, and the
    // window before that was the signal's: the oldest of the newest 23 rows
    // lies within it. A picture signal is loud and within the guard band
    // without a break, so the first row from there on that is quiet or has
    // power outside the band follows its end. That row may still hold the
    // signal's last milliseconds and is left out too.
    const std::size_t limit = std::min<std::size_t>(2 * kGuardRows - 1, rows_filled_);
    auto row_at = [&](std::size_t age) {
        return history_.data() + ((row_ + kRows - 1 - age) % kRows) * bins_;
    };
    double level = 0;
    for (std::size_t age = limit; age-- > limit - std::min<std::size_t>(limit, kGuardRows - 1);) {
        const float* row = row_at(age);
        level = std::max(level, std::accumulate(row, row + bins_, 0.0));
    }
    for (std::size_t age = limit; age-- > 0;) {
        if (!signal_row(row_at(age), level)) return age;
    }
    return 0;
}

std::size_t CwDecoder::signal_rows() const {
    // The newest rows back to the start of the signal: loud and within the
    // guard band without a break.
    const std::size_t rows = rows_filled_;
    auto row_at = [&](std::size_t age) {
        return history_.data() + ((row_ + kRows - 1 - age) % kRows) * bins_;
    };
    double level = 0;
    for (std::size_t age = 0; age < std::min(rows, kGuardRows); ++age) {
        const float* row = row_at(age);
        level = std::max(level, std::accumulate(row, row + bins_, 0.0));
    }
    for (std::size_t age = 0; age < rows; ++age) {
        if (!signal_row(row_at(age), level)) return age;
    }
    return rows;
}

void CwDecoder::pitch_search() {
    const std::size_t rows = rows_filled_;
    const double e_rows = static_cast<double>(rows);
    std::fill(mean_.begin(), mean_.end(), 0.0);
    // The newest `rows` rows, oldest first; `at` maps to their place in the ring.
    const std::size_t oldest = (row_ + kRows - rows) % kRows;
    auto at = [&](std::size_t r) { return history_.data() + ((oldest + r) % kRows) * bins_; };
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = at(r);
        double total = 0;
        for (std::size_t i = 0; i < bins_; ++i) {
            mean_[i] += row[i];
            total += row[i];
        }
        row_total_[r] = total;
    }
    double largest = 0;
    for (double& m : mean_) {
        m /= e_rows;
        largest = std::max(largest, m);
    }
    sorted_mean_ = mean_;
    std::sort(sorted_mean_.begin(), sorted_mean_.end(), total_less<double>);
    const double floor = std::max(sorted_mean_[bins_ / 2], 1e-20);
    const double cut = 0.1 * largest;

    std::int64_t best = -1;
    double best_ratio = 0;
    double kept_ratio = 0;  // e: the previous choice's ratio when accepted again
    for (std::size_t t = 0; t < bins_; ++t) {
        const double m = mean_[t];
        const double ratio = m / floor;
        if (!(m >= cut && ratio >= 2)) continue;
        if (t > 0 && !(m >= mean_[t - 1])) continue;
        if (t + 1 < bins_ && !(m >= mean_[t + 1])) continue;

        scratch_.clear();
        for (std::size_t r = 0; r < rows; ++r)
            scratch_.push_back(at(r)[t]);
        std::sort(scratch_.begin(), scratch_.end(), total_less<float>);
        const double p90 = scratch_[std::min(rows - 1, saturating_cast<std::size_t>(0.9 * e_rows))];
        const double threshold = std::max(4 * floor, 0.25 * p90);
        double on_n = 0, on_total = 0, on_offbin = 0, on_own = 0, on_beside = 0;
        double off_n = 0, off_total = 0, off_offbin = 0, off_own = 0;
        const std::size_t near_from = t >= 3 ? t - 3 : 0;
        const std::size_t near_to = std::min(bins_, t + 4);
        // Bins two and three away either way: beyond a tone's own spread.
        double beside_n = 0;
        for (std::size_t i = near_from; i < near_to; ++i) {
            if (i + 1 < t || i > t + 1) beside_n += 1;
        }
        for (std::size_t r = 0; r < rows; ++r) {
            const float* row = at(r);
            double near = 0, beside = 0;
            for (std::size_t i = near_from; i < near_to; ++i) {
                near += row[i];
                if (i + 1 < t || i > t + 1) beside += row[i];
            }
            const double offbin = row_total_[r] - near;
            if (row[t] > threshold) {
                on_n += 1;
                on_total += row_total_[r];
                on_offbin += offbin;
                on_own += row[t];
                on_beside += beside;
            } else {
                off_n += 1;
                off_total += row_total_[r];
                off_offbin += offbin;
                off_own += row[t];
            }
        }
        const double share = on_n / e_rows;
        if (!(share >= 0.12 && share <= 0.85)) continue;
        // The band rises while the tone sounds: by a good part of its power,
        // or by the tone's own rise beside a stronger steady signal.
        const double rise = on_total / on_n - off_total / off_n;
        const double own_rise = on_own / on_n - off_own / off_n;
        if (!(off_total / off_n <= 0.7 * (on_total / on_n)) && !(rise >= kToneRise * own_rise))
            continue;
        if (!(0.25 * (on_own / on_n) >= off_offbin / off_n - 1.5 * (on_offbin / on_n))) continue;
        if (!(on_offbin / on_n - off_offbin / off_n <= kKeyedAlong * (on_own / on_n))) continue;
        // While it sounds, a tone stands well above the bins beside it and the
        // band's floor. Broadband noise that starts or ends lifts every bin
        // alike, and the likeliest bin of it stands only a few times above them.
        const auto far_n = static_cast<double>(bins_ - (near_to - near_from));
        const double own = on_own / on_n;
        if (beside_n > 0 && !(own >= kStandOut * on_beside / (on_n * beside_n))) continue;
        if (far_n > 0 && !(own >= kStandOut * on_offbin / (on_n * far_n))) continue;

        if (rejected_bin_ >= 0 && std::llabs(static_cast<std::int64_t>(t) - rejected_bin_) <= 1) {
            rejected_unseen_ = 0;
            continue;
        }
        if (static_cast<std::int64_t>(t) == previous_bin_) kept_ratio = ratio;
        if (best < 0 || ratio > best_ratio) {
            best = static_cast<std::int64_t>(t);
            best_ratio = ratio;
        }
    }
    if (best < 0) return;
    std::int64_t chosen = best;
    if (previous_bin_ >= 0 && std::llabs(best - previous_bin_) >= 2 && kept_ratio > 0 &&
        1.5 * kept_ratio > best_ratio) {
        chosen = previous_bin_;
    }
    previous_bin_ = chosen;
    double delta = 0;
    const auto u = static_cast<std::size_t>(chosen);
    if (u > 0 && u + 1 < bins_) {
        const double a = mean_[u - 1], b = mean_[u], c = mean_[u + 1];
        const double denominator = a - 2 * b + c;
        if (denominator != 0) delta = std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
    }
    found_ = (static_cast<double>(chosen) + static_cast<double>(first_bin_) + delta) * spacing_;
}

bool CwDecoder::candidate_and_lock() {
    if (!found_) {
        candidate_.reset();
        stable_ = 0;
        return false;
    }
    const double p = *found_;
    if (!candidate_) {
        candidate_ = p;
        stable_ = 0;
    } else if (std::fabs(p - *candidate_) <= 20) {
        ++stable_;
    } else {
        candidate_ = p;
        stable_ = 0;
    }
    if (stable_ >= lock_hold_ && std::fabs(*candidate_ - locked_.value_or(-1000.0)) > 20) {
        retunes_ = 0;
        lock();
        return true;
    }
    return false;
}

void CwDecoder::load_replay() {
    replay_.clear();
    const std::size_t oldest = ring_fill_ == ring_length_ ? ring_write_ : 0;
    for (std::size_t j = 0; j < ring_fill_; ++j)
        replay_.push_back(ring_[(oldest + j) % ring_length_]);
    if (replay_.size() > since_clear_) {
        replay_.erase(replay_.begin(), replay_.end() - static_cast<std::ptrdiff_t>(since_clear_));
    }
}

void CwDecoder::replay(std::size_t quiet) {
    keyer_.set_emitting(false);
    for (float s : replay_)
        keyer_.feed(s);
    keyer_.rearm();
    // The second pass fills the envelope window anew: counted twice, a short
    // replay of dense keying would lift the floor above the marks.
    keyer_.clear_window();
    // The levels of the first pass hold for the whole replay: learned again
    // from its start, they would come from the noise before a call alone and
    // key the noise, or miss the call's first characters.
    keyer_.freeze_levels(true);
    run_band_ = run_tone_ = run_samples_ = 0;
    space_energy_ = space_samples_ = 0;
    between_energy_ = between_samples_ = 0;
    rise_pending_ = false;
    clear_pieces();
    for (std::size_t i = 0; i < replay_.size(); ++i) {
        keyer_.set_emitting(i >= quiet);
        feed_keyer(replay_[i]);
    }
    keyer_.freeze_levels(false);
    keyer_.set_emitting(true);
    check_steady();
}

void CwDecoder::feed_keyer(float y) {
    keyer_.feed(y);
    const double a = keyer_.amplitude();
    piece_band_ += static_cast<double>(y) * y;
    piece_tone_ += a * a / 2;
    piece_samples_ += 1;
    since_click_ += 1;
    if (piece_samples_ >= static_cast<double>(piece_length_)) end_piece();
}

void CwDecoder::end_piece(bool space_end) {
    if (piece_samples_ == 0) return;
    const double level = piece_band_ / piece_samples_;
    bool loud = false;
    // A few samples cut off by a run's end say too little: two tones
    // beating peak that high for a moment.
    const bool judged =
        !piece_levels_.empty() && 2 * piece_samples_ >= static_cast<double>(piece_length_);
    if (judged) {
        sorted_levels_ = piece_levels_;
        // A lower quartile: the band between marks, even in fast keying.
        const auto low =
            sorted_levels_.begin() + static_cast<std::ptrdiff_t>(sorted_levels_.size() / 4);
        std::nth_element(sorted_levels_.begin(), low, sorted_levels_.end());
        // Inside a mark a click lifts the piece's own tone too; the piece
        // before it holds the mark's.
        const double own = piece_tone_ / piece_samples_;
        const double tone =
            keyer_.key_down() && tone_before_ > 0 ? std::min(own, tone_before_) : own;
        loud = level > kClickAbove * (*low + tone) && level > kClickAboveBefore * level_before_;
    }
    auto take = [this](double band, double tone, double samples) {
        run_band_ += band;
        run_tone_ += tone;
        run_samples_ += samples;
    };
    // A loud stretch lasts until the band is back to what it was before.
    const bool back = level <= kClickCalm * level_before_;
    if ((loud && !sustained_) || (held_samples_ > 0 && !back)) {
        held_band_ += piece_band_;
        held_tone_ += piece_tone_;
        held_samples_ += piece_samples_;
        if (held_samples_ > (kClickMs + kPieceMs) / 1000 * rate_) {
            // Too long for a click: the held pieces were the signal's start.
            sustained_ = true;
            take(held_band_, held_tone_, held_samples_);
            held_band_ = held_tone_ = held_samples_ = 0;
        }
    } else {
        if (held_samples_ > 0) {
            // Loud and back so soon: a click, and it goes.
            run_clicked_ = true;
            since_click_ = 0;
        }
        held_band_ = held_tone_ = held_samples_ = 0;
        sustained_ = loud;
        // A click keys its own mark, so the space before it ends a few samples
        // into it, too few to judge: a jump there stays out of the space's
        // band power, which a click would lift for the marks that follow.
        const bool jump = space_end && !judged && !piece_levels_.empty() &&
                          level > kClickAboveBefore * level_before_;
        if (!jump) take(piece_band_, piece_tone_, piece_samples_);
    }
    if (held_samples_ == 0) {
        // The lesser of the last two: a click's first piece may hold only
        // its start.
        level_before_ = std::min(last_level_, level);
        tone_before_ = piece_tone_ / piece_samples_;
        last_level_ = level;
        if (piece_levels_.size() < kPieceLevels) {
            piece_levels_.push_back(level);
        } else {
            piece_levels_[level_next_] = level;
            level_next_ = (level_next_ + 1) % kPieceLevels;
        }
    }
    piece_band_ = piece_tone_ = piece_samples_ = 0;
}

void CwDecoder::clear_pieces() {
    piece_band_ = piece_tone_ = piece_samples_ = 0;
    held_band_ = held_tone_ = held_samples_ = 0;
    sustained_ = false;
    level_before_ = last_level_ = tone_before_ = 0;
    run_clicked_ = false;
    since_click_ = 1e12;
    piece_levels_.clear();
    level_next_ = 0;
}

void CwDecoder::on_run(bool mark, double ms) {
    // The run's powers end with it, not a piece later.
    end_piece(!mark);
    // A run heard only through a click tells nothing of the band; a mark
    // with a click in it (or made by one) tells nothing of its pitch either.
    const bool heard = run_samples_ > 0;
    const bool clicked =
        run_clicked_ || held_samples_ > 0 || since_click_ < (ms + kClickRingMs) / 1000 * rate_;
    run_clicked_ = false;
    const double n = std::max(run_samples_, 1.0);
    const double band = run_band_ / n, tone = run_tone_ / n;
    if (!mark) {
        if (rise_pending_ && heard && ms >= kFlicker && !notes_.empty())
            notes_.back().rise = pending_tone_ > 0 ? (pending_band_ - band) / pending_tone_ : 0.0;
        if (heard) rise_pending_ = false;
        // The band's power in the spaces of the last 200 ms or so: a glitch's
        // few ms alone would say little.
        const double most = 0.2 * rate_;
        auto add = [&](double& energy, double& samples) {
            energy += run_band_;
            samples += run_samples_;
            if (samples > most) {
                energy *= most / samples;
                samples = most;
            }
        };
        add(space_energy_, space_samples_);
        if (ms < kQuietSpace) add(between_energy_, between_samples_);
    }
    run_band_ = run_tone_ = run_samples_ = 0;
    timing_.push(mark, ms);
    const double start = clock_ms_;
    clock_ms_ += ms;
    if (!mark) return;
    const double space_band = space_energy_ / std::max(space_samples_, 1.0);
    // Noise alone changes a short run's band power by a good part of it too,
    // and a flicker of a few ms tells nothing.
    const double change = std::fabs(band - space_band - tone);
    const bool along = heard && !clicked && ms >= kFlicker && change > kAlongMark * tone &&
                       change > kAlongShare * std::max(band, space_band);
    std::optional<double> offset;
    if (keyer_.marks_measured() != measured_seen_ && !keyer_.mark_offsets().empty()) {
        measured_seen_ = keyer_.marks_measured();
        if (!clicked) offset = keyer_.mark_offsets().back();
    }
    // The rise is judged against the spaces between marks only: the silence
    // before a signal would make RTTY's first marks look keyed. The first
    // mark after it waits for the space after it.
    std::optional<double> rise;
    if (between_samples_ > 0 && heard && !clicked)
        rise = tone > 0 ? (band - between_energy_ / between_samples_) / tone : 0.0;
    rise_pending_ = !rise && heard && !clicked;
    pending_band_ = band;
    pending_tone_ = tone;
    notes_.push_back({start, ms, offset, along, rise, space_band > kCrowded * tone, tone});
    while (notes_.size() > kNotes) {
        // A voice's flickers after a call would push out the call's last
        // mark, from which what follows it is judged and dropped: that mark
        // and the first one after it stay.
        const auto fit = [this](const MarkNote& n) { return fits(n, reference_hz_); };
        if (steady_ && fit(notes_.front()) && std::none_of(notes_.begin() + 1, notes_.end(), fit)) {
            notes_.erase(notes_.begin() + 2);
        } else {
            notes_.pop_front();
        }
    }
    if (steady_) {
        follow_steady();
    } else {
        check_steady();
    }
}

int CwDecoder::stray(const MarkNote& note, double hz) {
    const double off = note.offset ? std::fabs(*note.offset - hz) : 0.0;
    if (off > kFarHz) return 2;
    // A call's mark beside a voice sounds along with its syllables now and
    // then, but holds the call's pitch; a voice's harmonic seldom lands on it.
    if (note.along && !(note.offset && note.ms >= kMeasuredMark && off <= kSteadyHz)) return 2;
    return off > kFollowHz ? 1 : 0;
}

bool CwDecoder::fits(const MarkNote& note, double hz) {
    return note.offset && note.ms >= kMeasuredMark && stray(note, hz) == 0;
}

double CwDecoder::call_tone(std::size_t from, std::size_t to, bool dash) const {
    // A dot's mean power lies below a dash's: the keyer's filter takes a
    // few ms to rise.
    const double dot = timing_.dot().value_or(0);
    std::vector<double> tones;
    for (std::size_t i = from; i < to; ++i) {
        if (fits(notes_[i], reference_hz_) && (notes_[i].ms >= 2 * dot) == dash)
            tones.push_back(notes_[i].tone);
    }
    if (tones.empty()) return dash ? 0 : call_tone(from, to, true);
    const auto half = tones.begin() + static_cast<std::ptrdiff_t>(tones.size() / 2);
    std::nth_element(tones.begin(), half, tones.end());
    return *half;
}

bool CwDecoder::foreign(std::size_t from, std::size_t to, std::size_t call_from,
                        std::size_t call_to) const {
    const auto dot = timing_.dot();
    if (!dot) return false;
    std::size_t marks = 0;
    bool unlike = false;
    for (std::size_t i = from; i < to; ++i) {
        const MarkNote& note = notes_[i];
        if (note.ms < kMeasuredMark) continue;
        ++marks;
        const double dots = note.ms / *dot;
        const double tone = call_tone(call_from, call_to, dots >= 2);
        const double off = note.offset ? std::fabs(*note.offset - reference_hz_) : 0.0;
        if (note.along || off > kSteadyHz || !(note.tone >= tone / kToneApart) ||
            !(note.tone <= tone * kToneApart) || dots < kNeither[0] ||
            (dots > kNeither[1] && dots < kNeither[2]))
            unlike = true;
    }
    return marks < kSteadyMarks && unlike;
}

bool CwDecoder::long_quiet_before(std::size_t i) const {
    const auto dot = timing_.dot();
    return i > 0 && dot &&
           notes_[i].start_ms - notes_[i - 1].start_ms - notes_[i - 1].ms > kOverEnded * *dot;
}

std::size_t CwDecoder::over_end(std::size_t first) const {
    std::size_t end = first;
    for (std::size_t j = first; j > 0; --j) {
        if (!long_quiet_before(j)) continue;
        if (j < first && !foreign(j, first, 0, j)) break;
        end = j;
    }
    return end;
}

std::optional<double> CwDecoder::newest_rise(bool uncrowded, std::size_t fewest) const {
    std::vector<double> rises;
    for (std::size_t i = notes_.size(); i-- > 0 && rises.size() < kRiseMarks;) {
        if (notes_[i].ms >= kMeasuredMark && notes_[i].rise && !(uncrowded && notes_[i].crowded))
            rises.push_back(*notes_[i].rise);
    }
    if (rises.size() < fewest) return std::nullopt;
    // Too few for a median to stand against a stray one: the least tells.
    if (rises.size() < kRiseMarks) return *std::min_element(rises.begin(), rises.end());
    const auto half = rises.begin() + static_cast<std::ptrdiff_t>(rises.size() / 2);
    std::nth_element(rises.begin(), half, rises.end());
    return *half;
}

bool CwDecoder::keyed_cleanly() const {
    const auto dot = timing_.dot();
    if (!dot) return false;
    std::size_t seen = 0, clean = 0;
    for (std::size_t i = notes_.size(); i-- > 0 && seen < kRiseMarks;) {
        if (notes_[i].ms < kMeasuredMark) continue;
        ++seen;
        if (!fits(notes_[i], reference_hz_)) continue;
        const double r = notes_[i].ms / *dot;
        if (!(r >= kCleanDot[0] && r <= kCleanDot[1]) &&
            !(r >= 3 * kCleanDot[0] && r <= 3 * kCleanDot[1]))
            return false;
        ++clean;
    }
    return seen == kRiseMarks && 2 * clean >= seen;
}

void CwDecoder::check_steady() {
    if (steady_) return;
    const auto& offsets = keyer_.mark_offsets();
    if (offsets.size() < kSteadyMarks) return;
    std::vector<double> v(offsets.begin(), offsets.end());
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    const double median = *middle;
    for (double& x : v)
        x = std::fabs(x - median);
    const auto most = v.begin() + static_cast<std::ptrdiff_t>(2 * v.size() / 3);
    std::nth_element(v.begin(), most, v.end());
    if (*most > kSteadyHz) return;
    // Marks steady on a pitch well beside the lock's: the lock is on a
    // voice's harmonic near the call, and through the side of the keyer's
    // filter the call's first dot fell below the levels the voice had set.
    // What the lock holds is read again on the marks' own pitch. A lock that
    // took over from a proved one reads on as it is.
    if (std::fabs(median) > kBesideHz && retunes_ < kRetunes && !follows_steady_ && !left_) {
        retune_ = median;
        return;
    }
    // The steady marks may follow something else the lock keyed at its pitch
    // (a voice before the call): what precedes the newest marks that speak
    // against it is dropped.
    int against = 0;
    for (std::size_t i = notes_.size(); i-- > 0;) {
        if (fits(notes_[i], median)) {
            against = 0;
            continue;
        }
        against += stray(notes_[i], median);
        if (against < kLeadingStray) continue;
        std::size_t keep = i + 1;
        while (keep < notes_.size() && !fits(notes_[keep], median))
            ++keep;
        if (keep < notes_.size()) {
            timing_.keep_last(clock_ms_ - notes_[keep].start_ms);
            notes_.erase(notes_.begin(), notes_.begin() + static_cast<std::ptrdiff_t>(keep));
        }
        break;
    }
    if (!timing_.dot() || *timing_.dot() > kSlowestDot || !timing_.fits_morse()) return;
    // A keyed tone lifts the band by its own power. Frequency shift keying
    // (RTTY, FT8) moves the power elsewhere when this tone stops: the band
    // stays as it was.
    // A short over ("TEST") may end before it keys that many marks: then
    // every one of them must lift the band.
    if (const auto rise = newest_rise(false, kSteadyMarks); !rise || *rise < kKeyedRise) return;
    steady_ = true;
    left_.reset();
    short_proof_ = !newest_rise(false, kRiseMarks);
    reference_hz_ = median;
    // A voice before the call keys a letter or two at its pitch, then falls
    // quiet for longer than an over's end: they go when they are unlike the
    // call's marks, or flickers too short for a pitch (its last syllable
    // through the keyer) that the timing would merge into a dot.
    for (std::size_t j = notes_.size(); j-- > 1;) {
        if (!long_quiet_before(j)) continue;
        const bool flickers =
            std::all_of(notes_.begin(), notes_.begin() + static_cast<std::ptrdiff_t>(j),
                        [](const MarkNote& note) { return note.ms < kMeasuredMark; });
        if (flickers || foreign(0, j, j, notes_.size())) {
            timing_.keep_last(clock_ms_ - notes_[j].start_ms);
            notes_.erase(notes_.begin(), notes_.begin() + static_cast<std::ptrdiff_t>(j));
        }
        break;
    }
    timing_.set_trusted(true);
}

void CwDecoder::follow_steady() {
    const MarkNote& newest = notes_.back();
    if (short_proof_) {
        // A short proof holds once enough marks lift the band as one; until
        // then marks that speak against it (another station starting beside
        // it) end it as they would have kept it from proving.
        int against = 0;
        for (std::size_t i = notes_.size(); i-- > 0 && !fits(notes_[i], reference_hz_);)
            against += stray(notes_[i], reference_hz_);
        const auto rise =
            newest.ms >= kMeasuredMark ? newest_rise(false, kRiseMarks) : std::optional<double>();
        const bool lifts = rise && (*rise >= kKeyedRise || keyed_cleanly());
        if (against >= kLeadingStray || (rise && !lifts)) {
            lose_trust(std::nullopt);
            return;
        }
        if (lifts) short_proof_ = false;
    }
    if (newest.ms >= kMeasuredMark) {
        // The newest marks no longer lift the band: a tone taking over from
        // another. Its start, after silence, looked keyed: nothing this lock
        // read is kept. A keyer's clean dots and dashes beside a voice only
        // seem not to.
        const auto rise = newest_rise(true, kRiseMarks);
        if (rise && *rise < kShiftedRise && !keyed_cleanly()) {
            lose_trust(std::nullopt);
            return;
        }
    }
    if (fits(newest, reference_hz_)) {
        reference_hz_ += 0.3 * (*newest.offset - reference_hz_);
        return;
    }
    if (stray(newest, reference_hz_) == 0) return;
    // Everything since the last mark that fitted goes. A flicker too short
    // for its pitch to tell is measured over too few samples for the band
    // beside it too: in deep noise, noise alone makes a few in a row look
    // far off or sounding along, and they count for less against a proved
    // lock.
    const auto [first, against] = stray_tail(true);
    if (against >= kStrayMarks) lose_trust(notes_[over_end(first)].start_ms);
}

std::pair<std::size_t, int> CwDecoder::stray_tail(bool short_counts_less) const {
    int against = 0;
    std::size_t first = notes_.size();
    while (first > 0 && !fits(notes_[first - 1], reference_hz_)) {
        const MarkNote& note = notes_[--first];
        const int most = short_counts_less && note.ms < kMeasuredMark ? 1 : 2;
        against += std::min(stray(note, reference_hz_), most);
    }
    return {first, against};
}

bool CwDecoder::drop_stray_tail() {
    if (!steady_) return false;
    // A voice after the call keys a mark or two at its pitch, too few to
    // cost the lock its trust before the over ends; like the marks before a
    // proof, they go once they speak against it as much as one mark sounding
    // along.
    const auto [tail, against] = stray_tail(false);
    if (tail == notes_.size() || against == 0) return false;
    const std::size_t first = over_end(tail);
    // After a quiet longer than a word space the call had ended: any mark
    // there that speaks against it at all is something else.
    const double quiet =
        first > 0 ? notes_[first].start_ms - notes_[first - 1].start_ms - notes_[first - 1].ms
                  : 0.0;
    const bool ended = timing_.dot() && quiet > kOverEnded * *timing_.dot();
    if (!ended && against < kLeadingStray) return false;
    timing_.drop_last(clock_ms_ - notes_[first].start_ms);
    notes_.erase(notes_.begin() + static_cast<std::ptrdiff_t>(first), notes_.end());
    return true;
}

void CwDecoder::lose_trust(std::optional<double> from_ms) {
    note_read();
    // The marks from from_ms on were judged another station's and dropped
    // unread: a lock that moves to them reads them.
    if (read_ && from_ms && !short_proof_) {
        const auto back = saturating_cast<std::uint64_t>((clock_ms_ - *from_ms) * (rate_ / 1000));
        read_->at -= std::min(read_->at, back);
    }
    if (from_ms && !short_proof_) {
        timing_.drop_last(clock_ms_ - *from_ms);
        timing_.reset();
    } else {
        timing_.discard();
    }
    steady_ = false;
    short_proof_ = false;
    timing_.set_trusted(false);
    keyer_.forget_offsets();
    notes_.clear();
}

void CwDecoder::note_read() {
    if (steady_ && locked_) read_ = Read{*locked_, heard_};
}

void CwDecoder::end_lock() {
    note_read();
    if (steady_ && !short_proof_) {
        timing_.reset();
    } else {
        timing_.discard();
    }
    notes_.clear();
    steady_ = false;
    short_proof_ = false;
    timing_.set_trusted(false);
}

void CwDecoder::lock() {
    retune_.reset();
    // The proved lock this one leaves, if any.
    const bool leaving = steady_ && !short_proof_;
    const double left_hz = locked_.value_or(0);
    locked_ = candidate_;
    unproved_rows_ = 0;
    // A steady tone drifting out of its lock takes a while to prove itself
    // again; only a lock that started from nothing proved is passed over.
    follows_steady_ = steady_ && !short_proof_;
    load_replay();
    // What the old lock decoded is kept up to its last whole character; the
    // replay then speaks only from the middle of that character gap on, so
    // nothing is lost and nothing is read twice. A lock that never proved
    // steady keeps nothing, and the replay reads all it holds again.
    double open_run = keyer_.run_length();
    std::optional<double> tail_ms;
    if (steady_ && !short_proof_) {
        // The lock moves because something else sounds: the marks off the
        // old pitch since its last steady one were that.
        int against = 0;
        for (std::size_t i = notes_.size(); i-- > 0;) {
            if (fits(notes_[i], reference_hz_)) {
                if (against > 0) {
                    const std::size_t first = over_end(i + 1);
                    timing_.drop_last(clock_ms_ - notes_[first].start_ms);
                    open_run = 0;
                }
                break;
            }
            against += stray(notes_[i], reference_hz_);
        }
        // A key up long enough already ends the last character: it is read
        // on the old pitch, not again on the new one where it never sounded.
        if (!keyer_.key_down() && timing_.dot() && open_run >= 2 * *timing_.dot()) {
            timing_.push(false, open_run);
            open_run = 0;
        }
        tail_ms = timing_.reset_to_last_character();
    } else {
        timing_.discard();
    }
    notes_.clear();
    steady_ = false;
    short_proof_ = false;
    timing_.set_trusted(false);
    std::size_t quiet = 0;
    if (tail_ms) {
        const double back = (*tail_ms + open_run) * (rate_ / 1000);
        quiet = replay_.size() -
                std::min<std::size_t>(replay_.size(), saturating_cast<std::size_t>(back));
        left_ = Left{left_hz, reference_hz_, heard_ - (replay_.size() - quiet)};
    } else if (left_ && !leaving && std::fabs(*locked_ - left_->hz) <= 20) {
        // Back on a proved call after a detour that proved nothing (a voice's
        // harmonic, PSK31 beside it): the call reads on from where it was
        // left, and what it read before is not read twice. It needs no new
        // proof: its last word may be too short for one.
        const std::uint64_t since = heard_ - left_->at;
        quiet = since < replay_.size() ? replay_.size() - static_cast<std::size_t>(since) : 0;
        steady_ = true;
        reference_hz_ = left_->hz + left_->reference - *locked_;
        timing_.set_trusted(true);
        left_.reset();
    } else if (read_ && std::fabs(*locked_ - read_->hz) <= 20) {
        // Near a proved call that ended or lost its trust: what it read, or
        // judged no call, is not read again.
        const std::uint64_t since = heard_ - read_->at;
        quiet = since < replay_.size() ? replay_.size() - static_cast<std::size_t>(since) : 0;
    }
    keyer_.tune(*locked_);
    replay(quiet);
}

std::string CwDecoder::visible(std::string text) const {
    // Elements timed faster than 60 WPM or slower than the slowest Morse are
    // no Morse; what earlier trusted locks read stays.
    const auto dot = timing_.dot();
    if (!steady_ || (dot && (1200 / *dot > 60 || *dot > kSlowestDot)))
        text = tidy_text(timing_.committed());
    return text;
}

std::string CwDecoder::current_text() const {
    return visible(timing_.text(false));
}

void CwDecoder::end_over() {
    if (!drop_stray_tail() && keyer_.run_length() > 0)
        timing_.push(keyer_.key_down(), keyer_.run_length());
    keyer_.set_key_up();
}

std::string CwDecoder::finish_text() {
    end_over();
    return visible(timing_.text(true));
}

std::string CwDecoder::finish_whole_text() {
    end_over();
    return visible(timing_.whole_text());
}

void IdentificationListener::report(bool final, const std::optional<std::string>& picture_url) {
    if (!on_report_) return;
    const auto dot = decoder.dot_ms();
    on_report_(IdReport{last_text, picture_url.value_or(picture),
                        decoder.locked_pitch().value_or(0), dot ? 1200 / *dot : 0.0, after, final});
}

void IdentificationListener::finish_report(const std::optional<std::string>& picture_url,
                                           bool whole) {
    std::string text = identification(whole ? decoder.finish_whole_text() : decoder.finish_text());
    if (!tidy_text(text).empty() || !tidy_text(last_text).empty()) {
        last_text = std::move(text);
        report(true, picture_url);
    }
}

std::string IdentificationListener::identification(std::string text) {
    const bool names = std::any_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (!names) text.clear();
    return text;
}

bool IdentificationListener::keying() const {
    if (!decoder.locked_pitch()) return false;
    const double dot = decoder.dot_ms().value_or(100.0);
    return decoder.key_down() || decoder.quiet_ms() < std::max(10 * dot, 1000.0);
}

}  // namespace corvane::cw
