#pragma once
// The back half of the CW decoder: the envelope keyer at the locked pitch, and
// the timing that turns key-down and key-up runs into text.

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::cw {

class Keyer {
  public:
    // Receives (was key down, run length in ms) at every change of key state.
    using Change = std::function<void(bool, double)>;

    Keyer(double rate, Change on_change);

    void tune(double pitch_hz);
    // Starts the decision afresh on the kept window: key up, run 0, mixer cleared.
    void rearm();
    // Empties the envelope window; floor and peak stay until it refills.
    void clear_window() {
        write_ = 0;
        fill_ = 0;
    }
    void feed(float sample);
    void step(double envelope);

    // While frozen, floor and peak keep their values.
    void freeze_levels(bool on) { frozen_ = on; }
    void set_emitting(bool on) { emitting_ = on; }
    bool key_down() const { return key_down_; }
    double run_length() const { return run_; }
    void set_key_up() {
        key_down_ = false;
        run_ = 0;
    }
    double floor_level() const { return floor_; }
    // The tone's amplitude at the tuned pitch, as mixed down just now.
    double amplitude() const { return 2 * std::sqrt(i2_ * i2_ + q2_ * q2_); }
    // How far (Hz) the tone of each of the newest marks lay from the tuned
    // pitch, measured from the turn of the mixed-down signal.
    const std::deque<double>& mark_offsets() const { return offsets_; }
    // How many marks were ever measured into mark_offsets.
    std::uint64_t marks_measured() const { return measured_; }
    void forget_offsets() { offsets_.clear(); }
    double peak_level() const { return peak_; }

  private:
    void clear_mixer();
    void end_mark();

    std::optional<double> tone_;
    double rate_;
    double alpha_;
    double phase_ = 0, step_ = 0;
    double i1_ = 0, q1_ = 0, i2_ = 0, q2_ = 0;
    double samples_per_ms_;
    double accumulator_ = 0;
    std::vector<float> window_;
    std::size_t write_ = 0;
    std::size_t fill_ = 0;
    std::vector<float> scratch_;
    double floor_ = 0, peak_ = 0;
    bool frozen_ = false;
    // The sum of each 1 ms step's turn (z[k]·conj(z[k-1])) over the running mark.
    double turn_re_ = 0, turn_im_ = 0;
    double last_i_ = 0, last_q_ = 0;
    std::deque<double> offsets_;
    std::uint64_t measured_ = 0;
    int since_update_ = 25;
    double run_ = 0;
    bool key_down_ = false;
    bool emitting_ = true;
    Change on_change_;
};

struct TimedElement {
    bool mark;
    double duration;  // ms
};

class CwTiming {
  public:
    void push(bool mark, double duration_ms);
    std::string text(bool final) const;
    // The text up to the last gap between characters: a character still
    // being keyed is left out rather than read as a shorter one.
    std::string whole_text() const;
    // Empties the element and mark lists and drops the dot estimate. The held
    // elements are decoded into the committed text first, ending a word.
    void reset();
    // Forgets the newest `ms` of held elements (a mark cut by it goes whole).
    void drop_last(double ms);
    // Like reset, but commits only whole characters: up to the last gap between
    // characters. Gives how many ms before the end of the held elements the
    // middle of that gap lies (the audio still to be read again), or nothing
    // when no elements were held.
    std::optional<double> reset_to_last_character();
    // Forgets all but the newest `ms` of held elements; a space left first goes too.
    void keep_last(double ms);
    // The newest held elements keep Morse's rhythm: ten marks at least, no
    // more of them in a row than a character has, and few of a length between
    // a dot and a dash or far beyond a dash.
    bool fits_morse() const;
    // Empties the element and mark lists without committing anything.
    void discard() { clear(); }
    // Untrusted elements (not yet shown to be Morse) are never committed:
    // held too long, they are dropped.
    void set_trusted(bool trusted) { trusted_ = trusted; }

    std::optional<double> dot() const { return dot_; }
    const std::deque<TimedElement>& elements() const { return elements_; }
    const std::string& committed() const { return committed_; }

    // Decodes a run of elements with a given dot length.
    static std::string decode(const std::deque<TimedElement>& elements, std::size_t count,
                              double dot, bool final);

  private:
    void recompute_dot();
    // From sorted mark lengths; `whole` while no class of them was set aside.
    double estimate_dot(std::span<const double> sorted, bool whole) const;
    // The lower quartile of the held spaces (not glitches), when there are a few.
    std::optional<double> short_gap() const;
    void commit_check();
    void clear();

    std::optional<double> dot_;
    std::deque<double> marks_;
    std::deque<TimedElement> elements_;
    std::string committed_;
    bool glitch_ = false;
    bool trusted_ = true;
    std::vector<double> sorted_;
};

// Trims white space at both ends and reduces every run of spaces to one.
std::string tidy_text(const std::string& text);

}  // namespace corvane::cw
