#include "corvane/cw/keyer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "corvane/cw/morse.hpp"
#include "corvane/numeric.hpp"

namespace corvane::cw {

namespace {
constexpr std::size_t kWindow = 2500;
constexpr double kDecay = 0.9913730874626621;  // the peak halves in 80 updates
constexpr std::size_t kOffsets = 16;
// Shorter marks are mostly the envelope's own rise and fall.
constexpr double kShortestMeasured = 10;
// No Morse the decoder shows (60 WPM at most) keys a mark this short.
constexpr double kGlitchMark = 10;
constexpr std::size_t kSureMarks = 3;
constexpr double kDashRatio = 4;
// Mark lengths (in dots) that Morse keyed by a machine or a hand seldom gives.
constexpr double kBetweenDotAndDash[2] = {1.8, 2.2};
constexpr double kBeyondDash = 5;
}  // namespace

Keyer::Keyer(double rate, Change on_change)
    : rate_(rate),
      alpha_(1 - std::exp(-2 * std::numbers::pi * 60 / rate)),
      samples_per_ms_(rate / 1000),
      window_(kWindow),
      scratch_(kWindow),
      on_change_(std::move(on_change)) {}

void Keyer::clear_mixer() {
    phase_ = 0;
    i1_ = q1_ = i2_ = q2_ = 0;
    accumulator_ = 0;
    turn_re_ = turn_im_ = 0;
    last_i_ = last_q_ = 0;
    offsets_.clear();
}

void Keyer::end_mark() {
    if (run_ >= kShortestMeasured && (turn_re_ != 0 || turn_im_ != 0)) {
        offsets_.push_back(std::atan2(turn_im_, turn_re_) * 1000 / (2 * std::numbers::pi));
        ++measured_;
        if (offsets_.size() > kOffsets) offsets_.pop_front();
    }
    turn_re_ = turn_im_ = 0;
}

void Keyer::tune(double pitch_hz) {
    tone_ = pitch_hz;
    step_ = 2 * std::numbers::pi * pitch_hz / rate_;
    write_ = 0;
    fill_ = 0;
    floor_ = peak_ = 0;
    key_down_ = false;
    run_ = 0;
    clear_mixer();
    since_update_ = 25;
}

void Keyer::rearm() {
    since_update_ = 25;
    key_down_ = false;
    run_ = 0;
    clear_mixer();
    emitting_ = true;
}

void Keyer::feed(float sample) {
    phase_ += step_;
    if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
    const double y = sample;
    i1_ += alpha_ * (std::cos(phase_) * y - i1_);
    q1_ += alpha_ * (-std::sin(phase_) * y - q1_);
    i2_ += alpha_ * (i1_ - i2_);
    q2_ += alpha_ * (q1_ - q2_);
    accumulator_ += 1;
    if (accumulator_ >= samples_per_ms_) {
        accumulator_ -= samples_per_ms_;
        for (double* v : {&i1_, &q1_, &i2_, &q2_}) {
            if (std::fabs(*v) < 1e-30) *v = 0;
        }
        step(std::sqrt(i2_ * i2_ + q2_ * q2_));
    }
}

void Keyer::step(double envelope) {
    if (key_down_) {
        turn_re_ += i2_ * last_i_ + q2_ * last_q_;
        turn_im_ += q2_ * last_i_ - i2_ * last_q_;
    }
    last_i_ = i2_;
    last_q_ = q2_;
    window_[write_] = static_cast<float>(envelope);
    write_ = (write_ + 1) % kWindow;
    fill_ = std::min(fill_ + 1, kWindow);
    if (++since_update_ >= 25 && fill_ >= 400 && !frozen_) {
        since_update_ = 0;
        // Only two order statistics are needed; selecting them gives the same
        // values as a full sort.
        std::copy_n(window_.begin(), fill_, scratch_.begin());
        auto first = scratch_.begin();
        auto last = first + static_cast<std::ptrdiff_t>(fill_);
        const auto lo = saturating_cast<std::ptrdiff_t>(0.3 * static_cast<double>(fill_));
        const auto hi = saturating_cast<std::ptrdiff_t>(0.9 * static_cast<double>(fill_));
        std::nth_element(first, first + hi, last, total_less<float>);
        const double high = first[hi];
        std::nth_element(first, first + lo, first + hi, total_less<float>);
        floor_ = first[lo];
        const double decayed = peak_ * kDecay;
        peak_ = std::isnan(high) ? decayed : std::max(decayed, high);
    }
    if (tone_ && peak_ > 1e-5 && peak_ >= 3.5 * floor_) {
        const double share = key_down_ ? 0.4 : 0.55;
        const double threshold = floor_ + (peak_ - floor_) * share;
        const bool down = envelope > threshold;
        if (down != key_down_) {
            if (key_down_) end_mark();
            if (emitting_ && on_change_) on_change_(key_down_, run_);
            key_down_ = down;
            run_ = 0;
        }
    } else if (key_down_) {
        end_mark();
        if (emitting_ && on_change_) on_change_(true, run_);
        key_down_ = false;
        run_ = 0;
    }
    run_ += 1;
}

std::string tidy_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (space) {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string CwTiming::decode(const std::deque<TimedElement>& elements, std::size_t count,
                             double dot, bool final) {
    std::string pattern;
    std::string out;
    auto flush = [&] {
        if (!pattern.empty()) {
            out += morse_character(pattern);
            pattern.clear();
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        const TimedElement& e = elements[i];
        if (e.mark) {
            pattern.push_back(e.duration < 2 * dot ? '.' : '-');
        } else if (e.duration >= 5 * dot) {
            flush();
            out.push_back(' ');
        } else if (e.duration >= 2 * dot) {
            flush();
        }
    }
    if (final) flush();
    return out;
}

void CwTiming::push(bool mark, double d) {
    if (!(d > 0)) return;
    if (!mark && elements_.empty()) return;
    if (!elements_.empty()) {
        TimedElement& last = elements_.back();
        // A dot taken from one or two marks may be a tuning carrier's: its
        // limit would merge the Morse after it into one ever longer mark.
        const double limit = dot_ && marks_.size() >= kSureMarks ? 0.3 * *dot_ : 6.0;
        if (d < limit && mark != last.mark) {
            last.duration += d;
            glitch_ = true;
            return;
        }
        if (glitch_ && mark == last.mark) {
            last.duration += d;
            glitch_ = false;
            if (mark && !marks_.empty()) {
                marks_.back() = last.duration;
                recompute_dot();
            }
            return;
        }
        glitch_ = false;
        if (mark == last.mark) {
            last.duration += d;
            if (mark && !marks_.empty()) {
                marks_.back() = last.duration;
                recompute_dot();
            }
            commit_check();
            return;
        }
    }
    glitch_ = false;
    elements_.push_back({mark, d});
    if (mark) {
        marks_.push_back(d);
        while (marks_.size() > 60)
            marks_.pop_front();
        recompute_dot();
    }
    commit_check();
}

void CwTiming::recompute_dot() {
    if (marks_.empty()) {
        dot_.reset();
        return;
    }
    sorted_.assign(marks_.begin(), marks_.end());
    std::sort(sorted_.begin(), sorted_.end(), total_less<double>);
    dot_ = estimate_dot(sorted_, true);
}

double CwTiming::estimate_dot(std::span<const double> sorted, bool whole) const {
    const std::size_t n = sorted.size();
    if (sorted[n - 1] / sorted[0] >= 2) {
        // Split the log durations into two classes with the largest between-class spread.
        std::vector<double> prefix(n + 1, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            prefix[i + 1] = prefix[i] + std::log(sorted[i]);
        std::size_t best_b = 1;
        double best_score = -1;
        for (std::size_t b = 1; b < n; ++b) {
            const double lo = prefix[b] / static_cast<double>(b);
            const double hi = (prefix[n] - prefix[b]) / static_cast<double>(n - b);
            const double score =
                static_cast<double>(b) * static_cast<double>(n - b) * (hi - lo) * (hi - lo);
            if (score > best_score) {
                best_score = score;
                best_b = b;
            }
        }
        const double d = sorted[best_b / 2];
        const double e = sorted[best_b + (n - best_b) / 2];
        if (e / d <= kDashRatio) return (e / 3 + d) / 2;
        if (!whole) return e;
        // Too far apart for dots and dashes: one class is no Morse. Marks
        // shorter than kGlitchMark are the envelope's flicker. Otherwise a
        // few marks far longer than the rest are a tuning carrier or noise
        // keyed with the tone: taken for the dot, their length would merge
        // every later element as a glitch. The class kept may hold both
        // dots and dashes.
        const double from_long = estimate_dot(sorted.subspan(best_b), false);
        if (d < kGlitchMark) return from_long;
        const double from_short = estimate_dot(sorted.first(best_b), false);
        const bool few_long = 2 * (n - best_b) <= best_b;
        // The gaps within characters last a dot: where they say the other
        // class holds the Morse, they decide.
        const auto gap = short_gap();
        auto fits = [&](double dot) { return gap && dot >= *gap / 2 && dot <= 2 * *gap; };
        if (few_long && !fits(from_short) && fits(from_long)) return from_long;
        if (!few_long && !fits(from_long) && fits(from_short)) return from_short;
        return few_long ? from_short : from_long;
    }
    const double med = sorted[n / 2];
    std::vector<double> spaces;
    for (const TimedElement& el : elements_) {
        if (!el.mark) spaces.push_back(el.duration);
    }
    if (spaces.empty()) return med < 100 ? med : med / 3;
    std::sort(spaces.begin(), spaces.end(), total_less<double>);
    const double q = spaces[(spaces.size() - 1) / 4];
    return med < 2 * q ? med : med / 3;
}

std::optional<double> CwTiming::short_gap() const {
    std::vector<double> spaces;
    for (const TimedElement& el : elements_) {
        if (!el.mark && el.duration >= kGlitchMark) spaces.push_back(el.duration);
    }
    if (spaces.size() < 3) return std::nullopt;
    const auto q = spaces.begin() + static_cast<std::ptrdiff_t>((spaces.size() - 1) / 4);
    std::nth_element(spaces.begin(), q, spaces.end(), total_less<double>);
    return *q;
}

void CwTiming::commit_check() {
    if (elements_.size() <= 400 || !dot_) return;
    const double dot = *dot_;
    std::optional<std::size_t> cut;
    for (std::size_t i = 100; i < elements_.size(); ++i) {
        if (!elements_[i].mark && elements_[i].duration >= 5 * dot) {
            cut = i;
            break;
        }
    }
    // Without a word gap, commit up to the last character gap rather than
    // dropping decodable elements.
    if (!cut) {
        for (std::size_t i = elements_.size(); i-- > 0;) {
            if (!elements_[i].mark && elements_[i].duration >= 2 * dot) {
                cut = i;
                break;
            }
        }
    }
    if (!cut) {
        elements_.erase(elements_.begin(), elements_.begin() + 100);
        return;
    }
    if (trusted_) committed_ += decode(elements_, *cut + 1, dot, true);
    elements_.erase(elements_.begin(), elements_.begin() + static_cast<std::ptrdiff_t>(*cut + 1));
}

void CwTiming::clear() {
    elements_.clear();
    marks_.clear();
    dot_.reset();
    glitch_ = false;
}

void CwTiming::drop_last(double ms) {
    while (ms > 0 && !elements_.empty()) {
        const TimedElement e = elements_.back();
        // A space that began before the cut keeps that part: the gap
        // after the last character kept still ends it.
        if (!e.mark && e.duration > ms) {
            elements_.back().duration -= ms;
            break;
        }
        elements_.pop_back();
        if (e.mark && !marks_.empty()) marks_.pop_back();
        ms -= e.duration;
    }
    // A space left at the end is the gap before what was dropped.
    glitch_ = false;
    recompute_dot();
}

void CwTiming::keep_last(double ms) {
    double kept = 0;
    std::size_t first = elements_.size();
    while (first > 0 && kept + elements_[first - 1].duration <= ms + 0.5)
        kept += elements_[--first].duration;
    while (first < elements_.size() && !elements_[first].mark)
        ++first;
    elements_.erase(elements_.begin(), elements_.begin() + static_cast<std::ptrdiff_t>(first));
    marks_.clear();
    for (const TimedElement& e : elements_) {
        if (e.mark) marks_.push_back(e.duration);
    }
    while (marks_.size() > 60)
        marks_.pop_front();
    glitch_ = false;
    recompute_dot();
}

bool CwTiming::fits_morse() const {
    if (!dot_) return false;
    const double dot = *dot_;
    // The newest 16 marks with the spaces between them.
    std::size_t marks = 0, odd = 0, run = 0, longest = 0, gaps = 0;
    for (auto e = elements_.rbegin(); e != elements_.rend() && marks < 16; ++e) {
        const double r = e->duration / dot;
        if (e->mark) {
            ++marks;
            if ((r > kBetweenDotAndDash[0] && r < kBetweenDotAndDash[1]) || r > kBeyondDash) ++odd;
            longest = std::max(longest, ++run);
        } else if (r >= 2) {
            run = 0;
            ++gaps;
        }
    }
    // The longest characters (an error, eight dots) run to eight marks: ten
    // marks show at least one gap between characters. A short over ("CQ",
    // "TEST") proves itself with fewer only when every mark is a clean dot or
    // dash and it holds gaps between characters.
    if (longest > 8) return false;
    return (marks >= 10 && 4 * odd <= marks) || (marks >= 5 && odd == 0 && gaps >= 1);
}

void CwTiming::reset() {
    if (dot_ && !elements_.empty()) {
        committed_ += decode(elements_, elements_.size(), *dot_, true) + " ";
    }
    clear();
}

std::optional<double> CwTiming::reset_to_last_character() {
    if (elements_.empty() || !dot_) {
        clear();
        return std::nullopt;
    }
    const double dot = *dot_;
    double tail = 0;
    std::size_t j = elements_.size();
    while (j-- > 0) {
        const TimedElement& e = elements_[j];
        if (!e.mark && e.duration >= 2 * dot) break;
        tail += e.duration;
    }
    if (j < elements_.size()) {
        committed_ += decode(elements_, j + 1, dot, true);
        tail += elements_[j].duration / 2;
    } else {
        tail += dot / 2;  // one unfinished character: read it all again
    }
    clear();
    return tail;
}

std::string CwTiming::text(bool final) const {
    if (!dot_) return tidy_text(committed_);
    return tidy_text(committed_ + decode(elements_, elements_.size(), *dot_, final));
}

std::string CwTiming::whole_text() const {
    if (!dot_) return tidy_text(committed_);
    std::size_t end = elements_.size();
    while (end > 0 && !(!elements_[end - 1].mark && elements_[end - 1].duration >= 2 * *dot_))
        --end;
    return tidy_text(committed_ + decode(elements_, end, *dot_, true));
}

}  // namespace corvane::cw
