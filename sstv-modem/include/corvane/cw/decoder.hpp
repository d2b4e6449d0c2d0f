#pragma once
// Audio to Morse text: a decimating receive filter, a Goertzel pitch finder with
// a wideband guard and a pitch lock, then the keyer and timing.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/cw/keyer.hpp"
#include "corvane/sstv/filters.hpp"

namespace corvane::cw {

class CwDecoder {
  public:
    CwDecoder(std::uint32_t rate, double min_hz, double max_hz);
    CwDecoder(const CwDecoder&) = delete;
    CwDecoder& operator=(const CwDecoder&) = delete;

    // Any length, zero included; a sample that is not finite counts as 0.
    void process(std::span<const float> block);
    std::string current_text() const;
    std::string finish_text();
    // Like finish_text, but a character cut off by the end is left out.
    std::string finish_whole_text();
    // How long the key has been up (0 while it is down or nothing is locked).
    double quiet_ms() const { return locked_ && !keyer_.key_down() ? keyer_.run_length() : 0.0; }

    std::optional<double> locked_pitch() const { return locked_; }
    std::optional<double> found_pitch() const { return found_; }
    std::optional<double> dot_ms() const { return timing_.dot(); }
    bool key_down() const { return keyer_.key_down(); }
    const std::deque<TimedElement>& elements() const { return timing_.elements(); }
    bool wideband() const { return wideband_; }
    // The marks of the current lock kept one steady pitch: a keyed tone, not
    // a voice. Until then only text from earlier locks shows.
    bool steady() const { return steady_; }

    // Derived sizes, for inspection.
    double decimated_rate() const { return rate_; }
    std::size_t block_length() const { return block_; }
    double bin_spacing() const { return spacing_; }
    std::int64_t first_bin() const { return first_bin_; }
    std::size_t bin_count() const { return bins_; }
    std::size_t guard_first() const { return guard_first_; }
    std::size_t guard_end() const { return guard_end_; }

  private:
    void on_sample(float y);
    void block_end();
    void wideband_guard();
    // A row loud against `level` and mostly within the guard band.
    bool signal_row(const float* row, double level) const;
    std::size_t rows_after_wideband() const;
    std::size_t signal_rows() const;
    void pitch_search();
    bool candidate_and_lock();
    void lock();
    // The audio ring since the last wideband signal ended, into `replay_`.
    void load_replay();
    // Feeds `replay_` to the keyer twice: once to set its levels, then with
    // transitions from sample `quiet` on.
    void replay(std::size_t quiet);
    // Feeds the keyer and measures the power of the run it is in.
    void feed_keyer(float y);
    void on_run(bool mark, double ms);
    void check_steady();
    // After the proof: a run of marks off the lock's pitch is something else
    // keyed at it (a voice after the call), and the lock loses its trust.
    void follow_steady();
    // The median rise of the newest measured marks, when there are enough;
    // `uncrowded`: of those heard without a much stronger signal beside. With
    // at least `fewest` but fewer than a median needs, the least of them.
    std::optional<double> newest_rise(bool uncrowded, std::size_t fewest) const;
    // The newest measured marks are a keyer's: those on the lock's pitch (at
    // least half) are clean dots and dashes. Beside a voice they tell keyed
    // Morse when the band's rise cannot.
    bool keyed_cleanly() const;
    // Keeps what was read before `from_ms` and drops the rest; without it,
    // drops all the lock holds.
    void lose_trust(std::optional<double> from_ms);
    // At the end of an over: drops the marks after the last one that fitted
    // a proved lock when they speak against it; whether it dropped any.
    bool drop_stray_tail();
    // The marks at the end that do not fit the lock (from `first` on) and how
    // much they speak against it; a mark too short for its pitch to tell
    // counts at most 1 when asked.
    std::pair<std::size_t, int> stray_tail(bool short_counts_less) const;
    // Ends the over: the run still open joins the text unless it is stray.
    void end_over();
    // Drops what the current lock heard when it never proved steady.
    void end_lock();
    // A proved lock ends or loses its trust: notes how far its sound was read.
    void note_read();
    std::string visible(std::string text) const;

    sstv::LowPassDecimator filter_;
    double rate_;
    std::size_t block_;
    double spacing_;
    std::int64_t first_bin_;
    std::size_t bins_;
    std::size_t guard_first_;
    std::size_t guard_end_;
    std::size_t ring_length_;
    std::uint64_t lock_hold_;

    std::vector<double> coefficient_;
    std::vector<double> s1_, s2_;
    std::size_t block_count_ = 0;
    std::vector<float> history_;  // 100 rows of `bins_` powers
    std::size_t row_ = 0;
    std::size_t rows_filled_ = 0;
    std::vector<double> mean_, sorted_mean_;
    std::vector<float> scratch_;
    std::vector<double> row_total_;
    int blocks_seen_ = 0;
    bool wideband_ = false;
    int release_count_ = 0;
    bool released_ = false;           // the flag cleared at this block's end
    std::size_t after_wideband_ = 0;  // rows heard after the last wideband signal

    std::optional<double> found_;
    std::int64_t previous_bin_ = -1;
    std::optional<double> candidate_;
    std::uint64_t stable_ = 0;
    std::optional<double> locked_;
    bool steady_ = false;
    // Proved before enough marks for the band's median rise (a short over):
    // until they come, losing the trust or the lock takes all it read.
    bool short_proof_ = false;
    std::size_t unproved_rows_ = 0;  // rows the lock has gone without proving steady
    bool follows_steady_ = false;    // the lock took over from a steady one
    // The bin of a lock that never proved steady, passed over by the search
    // while its signal is heard.
    std::int64_t rejected_bin_ = -1;
    std::size_t rejected_unseen_ = 0;
    // Every mark heard since the lock: where it began (on the clock of runs
    // heard) and its measured pitch offset.
    struct MarkNote {
        double start_ms;
        double ms;
        std::optional<double> offset;
        bool along;  // the band beside the tone came or went with it
        // How much the band rose with it, in the tone's power; none until a
        // space tells what the band holds between marks.
        std::optional<double> rise;
        bool crowded;  // the band in the spaces held a much stronger signal
        double tone;   // the tone's mean power
    };
    // The median power of the dashes (or dots) in [from, to) that fit the
    // lock; without dots, of the dashes.
    double call_tone(std::size_t from, std::size_t to, bool dash) const;
    // Marks [from, to) are too few to prove anything, and one of them is
    // unlike the call's marks in [call_from, call_to): off its pitch,
    // sounding along with the band, of another strength, or neither a dot
    // nor a dash.
    bool foreign(std::size_t from, std::size_t to, std::size_t call_from,
                 std::size_t call_to) const;
    // A quiet longer than an over's end lies before note `i`.
    bool long_quiet_before(std::size_t i) const;
    // Where what follows the call ends, given its stray tail from `first`:
    // back to a quiet longer than an over's end when what lies between is
    // foreign too.
    std::size_t over_end(std::size_t first) const;
    // How far a mark speaks against a keyed tone at `hz`: 2 when the band
    // beside it came and went with it or its pitch was far off, 1 when its
    // pitch was a little off.
    static int stray(const MarkNote& note, double hz);
    // Long enough for its pitch to tell, and on `hz`.
    static bool fits(const MarkNote& note, double hz);
    std::deque<MarkNote> notes_;
    double clock_ms_ = 0;
    std::uint64_t measured_seen_ = 0;
    double reference_hz_ = 0;  // the pitch offset the trusted marks follow
    // Mean powers of the run in progress: the whole band and the tone.
    double run_band_ = 0, run_tone_ = 0, run_samples_ = 0;
    double space_energy_ = 0, space_samples_ = 0;  // the whole band's in recent spaces
    // The same over the spaces between marks, without long quiet ones.
    double between_energy_ = 0, between_samples_ = 0;
    // The newest mark came with no space between marks to judge its rise by:
    // its powers wait for the space after it.
    bool rise_pending_ = false;
    double pending_band_ = 0, pending_tone_ = 0;
    // The run's powers come in pieces of a few ms; a piece far above the
    // recent ones is held back until it proves no click (a static crash):
    // a click would pass for the band's level between marks.
    void end_piece(bool space_end = false);
    void clear_pieces();
    std::size_t piece_length_;
    double piece_band_ = 0, piece_tone_ = 0, piece_samples_ = 0;
    double held_band_ = 0, held_tone_ = 0, held_samples_ = 0;
    bool sustained_ = false;  // loud for longer than a click: a signal
    double level_before_ = 0, last_level_ = 0, tone_before_ = 0;  // of the last pieces not held
    bool run_clicked_ = false;   // a click left the run in progress
    double since_click_ = 1e12;  // samples since a click was found
    std::vector<double> piece_levels_, sorted_levels_;
    std::size_t level_next_ = 0;

    // A proved lock that was left for an unproved one: its pitch, the pitch
    // offset its marks followed, and the decimated sample (counted in
    // `heard_`) its reading goes on from.
    struct Left {
        double hz;
        double reference;
        std::uint64_t at;
    };
    std::optional<Left> left_;
    // The pitch of the last proved lock that ended or lost its trust, and the
    // decimated sample (counted in `heard_`) its sound was read to.
    struct Read {
        double hz;
        std::uint64_t at;
    };
    std::optional<Read> read_;
    // The offset of the steady marks from a lock beside them, to tune to;
    // and how often the lock was so moved since the search locked.
    std::optional<double> retune_;
    int retunes_ = 0;
    std::uint64_t heard_ = 0;

    std::vector<float> ring_;
    std::size_t ring_write_ = 0;
    std::size_t ring_fill_ = 0;
    std::vector<float> replay_;
    std::uint64_t since_clear_ = UINT64_MAX;
    bool previous_wideband_ = false;

    CwTiming timing_;
    Keyer keyer_;
};

// The identification listener beside an SSTV picture: reports what the CW
// decoder read, with the picture it belongs to.
struct IdReport {
    std::string text;
    std::string picture;
    double pitch_hz;
    double wpm;
    bool after;
    bool final;
};

class IdentificationListener {
  public:
    IdentificationListener(std::uint32_t rate, std::function<void(const IdReport&)> on_report)
        : decoder(rate, 300, 2500), on_report_(std::move(on_report)) {}

    void report(bool final, const std::optional<std::string>& picture = std::nullopt);
    // `whole`: the listening ends while Morse may still be keyed, and a
    // character cut off by it is left out.
    void finish_report(const std::optional<std::string>& picture = std::nullopt,
                       bool whole = false);
    // An identification names a station: a text without a letter or digit
    // (noise read as unknown characters) counts as nothing heard.
    static std::string identification(std::string text);
    // Still keying: locked and the key up for less than the end of an over.
    bool keying() const;

    CwDecoder decoder;
    std::string picture;
    std::string last_text;
    bool after = false;

  private:
    std::function<void(const IdReport&)> on_report_;
};

}  // namespace corvane::cw
