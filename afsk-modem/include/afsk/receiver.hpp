#pragma once
// The receive side of a modem: every front end and decoder over each sound
// block, one copy of each frame, the statistics and the channel-busy test.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "afsk/ax25.hpp"
#include "afsk/dedup.hpp"
#include "afsk/front_end.hpp"
#include "afsk/profile.hpp"

namespace afsk {

struct ReceivedFrame {
    std::vector<uint8_t> bytes;  // without FCS
    size_t front_end = 0;
    bool repaired = false;
    const Fx25Code* fx25 = nullptr;
    int corrected = 0;
    double offset_hz = 0.0;
    int64_t heard = 0;  // samples before the block that found it
};

struct BlockResult {
    std::vector<ReceivedFrame> frames;       // new frames, in delivery order
    std::vector<std::vector<uint8_t>> kiss;  // the same frames as KISS frames
    std::optional<std::string> note;         // an FX.25 correction note
};

struct ReceiverStats {
    float signal_level = 0.0f;
    uint32_t frames_decoded = 0;
    uint32_t fcs_errors = 0;
    uint32_t frames_repaired = 0;
    uint32_t frames_fx25_corrected = 0;
    uint32_t frames_fx25 = 0;
    std::optional<double> last_offset_hz;
    bool channel_busy = false;
};

// Frames that different decoders found on the same stretch of air. Bit
// repair can land on a wrong frame that passes the FCS by luck, and with many
// decoders failing on a noisy frame one of them may even pass it unrepaired.
// A repaired frame therefore waits until every decoder has heard the end of
// its stretch, and of any FX.25 block it may lie in, and is dropped when some
// decoder found a different frame that overlaps it by more than `span` input
// samples: the one sent is the frame that needed no guessing. A frame that
// passed its FCS is dropped unless more decoders found it than any one
// different frame overlapping it. Frames of one burst share at most a flag
// and are no rivals; an FX.25 frame covers its whole block. A guess (a
// repair whose doubtful stretch is longer than the FCS covers and whose
// inverted bits were not clearly doubtful) is no rival to other frames: it
// only counts as a vote for itself. A repaired frame is dropped when most
// repairing decoders that opened a frame on its opening flag read on through
// its closing flag: that flag was most likely made by noise inside a longer
// frame.
class RivalCheck {
  public:
    // span: input samples of 16 bits; bit: input samples of one bit.
    RivalCheck(uint64_t span, double bit)
        : span_(span), bit_(bit), same_flag_(static_cast<uint64_t>(12.0 * bit)) {}

    // A repaired frame whose doubtful stretch the 16-bit FCS does not cover,
    // where repair inverted bits that were fairly sure, or bits further apart
    // than the FCS covers that together were: burst damage read this way
    // passes the FCS by chance now and then, white noise's scattered weak
    // bits hardly ever.
    static bool guess(const DeliveredFrame& f) {
        if (!f.repaired || f.repair_stretch <= kFcsCoveredBits) return false;
        return f.repair_doubt > kFairlySure ||
               (f.repair_spread > kFcsCoveredBits && f.repair_weight > kFairlySureTogether);
    }

    // Every frame any decoder found, repaired or not, and its front end.
    void heard(const DeliveredFrame& f, size_t front_end = 0);
    // True once `fed` input samples have gone through every front end, no
    // decoder can still close a frame on f's flag, and no decoder is still
    // receiving an FX.25 block whose tag came before f closed (`open_block`:
    // input samples at the earliest such tag).
    bool ready(const DeliveredFrame& f, uint64_t fed, uint64_t open_block) const {
        return f.at + 2 * span_ <= fed && open_block >= f.at;
    }
    // Some decoder found a different frame overlapping f, and not by a guess.
    bool contested(const DeliveredFrame& f) const;
    // Some other decoder reached f's frame only by a repair past the bound:
    // it read the frame otherwise at levels it was fairly sure of.
    bool contradicted(const DeliveredFrame& f) const;
    // Some different frame overlapping f was found by as many decoders as f;
    // never for an FX.25 frame.
    bool outvoted(const DeliveredFrame& f) const;
    // How many decoders found f itself; a combined frame is one vote for
    // itself and none for what its decoders found alone.
    size_t votes(const DeliveredFrame& f) const;
    // How many front ends have a decoder that found f itself; by_filter:
    // how many filters, where front ends have them (see filters). A sum of
    // readings is no front end's: it holds the readings of several.
    size_t front_ends(const DeliveredFrame& f, bool by_filter = false) const;
    // A frame of 18 bytes or more that some repairing decoder closed,
    // whatever became of it.
    void closed(const FrameSpan& s) { closes_.push_back(s); }
    // What a decoder read of a frame it closed.
    void read(FrameReading&& r) { readings_.push_back(std::move(r)); }
    // The filter of each front end. Decoders of one filter, whatever their
    // slices and clocks, share their reading of noise, and where a weak
    // frame's damage is read alike through every filter, reading it nearly
    // alike vouches for no repair of it. Empty: any other decoder reads f a
    // second time.
    void filters(std::vector<size_t> of_front_end) { filter_ = std::move(of_front_end); }
    // See RepairBound::far_shifted.
    void far_shifted(bool on) { far_shifted_ = on; }
    // Of the decoders that opened a frame on f's opening flag: how many
    // closed it on f's closing flag, and how many read on through that flag
    // and closed it later (those still reading are the caller's to count).
    size_t closed_with(const DeliveredFrame& f) const;
    size_t read_past(const DeliveredFrame& f) const;
    uint64_t span() const { return span_; }
    // The same flag as heard by decoders whose clocks and filters differ.
    bool same_flag(uint64_t a, uint64_t b) const { return (a > b ? a - b : b - a) <= same_flag_; }
    // The distinct candidates checked against the FCS for f's frame by every
    // decoder that closed a frame on either of its flags, summed readings
    // included, each decoder's up to as many as f's repair needed (see
    // RepairBound). For a frame that passed unrepaired: the distinct
    // readings as read, of every decoder, repairing or not.
    uint64_t candidates(const DeliveredFrame& f) const;
    // A second independent reading of a frame: another decoder, of another
    // front end where there are several, found f's frame itself by a
    // reading that could stand by itself (as read, or by a repair within
    // the bound), and at no bit did both decoders read otherwise than the
    // frame (its repair, if any, changed other bits than f's). Decoders that
    // share a burst's damage and repair it alike into one wrong frame are no
    // second reading of each other, nor are repairs that each went past the
    // bound.
    bool independent(const DeliveredFrame& f, size_t front_end, bool other_front_end) const;
    // How many filters other than f's own have a decoder that read f's
    // frame, as read, as f's repair has it at every bit the repair changed
    // (see filters; 0 where what it changed is not known).
    size_t agreeing(const DeliveredFrame& f, size_t front_end) const;
    // Forgets what no waiting frame can meet any more.
    void prune(uint64_t fed);

  private:
    static constexpr uint32_t kFcsCoveredBits = 16;
    static constexpr float kFairlySure = 0.4f;
    static constexpr float kFairlySureTogether = 0.6f;
    struct Heard {
        uint64_t from;  // where its bits began, at the earliest
        uint64_t at;
        uint64_t hash;
        size_t front_end;
        bool guess;
        bool combined;
        uint32_t decoder = 0;
        bool repaired = false;
        // Where a repaired frame differs from its decoder's reading (bits,
        // FCS included); empty where not known.
        std::vector<uint32_t> changes{};
        uint64_t opened = 0;
        uint32_t tries = 0;  // of a repaired frame, as RepairBound takes them
        float doubt = 1.0f;
        uint32_t spread = 0;
        bool realigned = false;
    };
    uint64_t candidates(uint64_t opened, uint64_t at, uint32_t tries) const;
    // A plain reading, or a repair within the bound.
    bool stands_alone(const Heard& x) const;
    Heard place(const DeliveredFrame& f, size_t front_end = 0) const;
    bool overlap(const Heard& a, const Heard& b) const {
        const uint64_t end = std::min(a.at, b.at);
        const uint64_t start = std::max(a.from, b.from);
        return end > start && end - start > span_;
    }
    size_t votes(uint64_t hash, const Heard& f) const;
    uint64_t span_;
    double bit_;
    uint64_t same_flag_;  // a flag and a half
    std::vector<Heard> heard_;
    std::vector<FrameSpan> closes_;
    std::vector<FrameReading> readings_;
    std::vector<size_t> filter_;
    bool far_shifted_ = false;
};

// The bound on what repair may try. A 16-bit FCS passes a wrong frame once
// in 65,536: every distinct candidate (a set of levels, as read or with some
// inverted) checked against it for one frame, by any decoder, slicer or
// summed reading, is one more such chance, however many of them found
// nothing. Decoders that read the frame alike check the same candidates
// again, which adds no chance, so candidates are counted once each, by a
// 64-bit key of their levels. A repair found at a decoder's t-th candidate
// could only stand where the first t of every decoder were few enough, so
// each decoder counts up to as many as the repair needed: whatever a
// decoder checked later could never have stood alone, while without that
// cap one decoder that read the frame badly and tried its thousands would
// refuse every frame the others mended at their first candidate. A repaired
// frame stands on its own reading only while that count keeps a lucky pass
// under 1 in 1,000 (65 candidates), and only when the levels it inverted
// were among the weakest of the reading (confidence below 0.3) and lie
// within the 16 bits the FCS tells apart: damage from noise is where the
// signal was weak, and a change to a byte read clearly is a guess that made
// the FCS pass. Past that, its frame needs a second independent reading
// (RivalCheck::independent), which no count of candidates can pass by luck.
// So does a frame that passed unrepaired where its frame's distinct readings
// as read are past the same count (each one more chance: with 150 decoders
// they may be many), or where other decoders reached it only by repairs past
// the bound (RivalCheck::contradicted).
struct RepairBound {
    static constexpr uint64_t kAloneCandidates = 65536 / 1000;
    static_assert(kAloneCandidates < Decoder::kKeptCandidates);
    static constexpr float kWeakLevel = 0.3f;
    static constexpr uint32_t kFcsCoveredBits = 16;
    uint64_t candidates = 0;  // see RivalCheck::candidates
    float doubt = 1.0f;       // the highest confidence among the inverted levels
    uint32_t spread = 0;      // decoded bits from the first to the last inverted level
    bool independent = false;
    // Decoded bits from the first to the last bit as doubtful as the least
    // doubtful inverted level (DeliveredFrame::repair_stretch), and from the
    // first to the last bit of the frame the repair changed (0: not known,
    // as where a stuffed bit gained or lost shifted the rest).
    uint32_t stretch = std::numeric_limits<uint32_t>::max();
    uint32_t changed = 0;
    // Where few decoders repair, levels far apart are no sign of a guess:
    // the candidates counted already bound the chance.
    bool far_alone = false;
    bool alone() const {
        return candidates <= kAloneCandidates && doubt < kWeakLevel &&
               (far_alone || spread <= kFcsCoveredBits ||
                (far_shifted &&
                 (changed == 0 || agreeing >= kAgreeingFilters || candidates <= kFarCandidates)));
    }
    // Damage confined to 16 bits is told apart from every other such damage
    // by the FCS: where every bit as doubtful as those inverted, and every
    // bit changed, lies within 16 bits, no other reading of that stretch
    // passes, however many candidates were checked and however clearly the
    // inverted levels were read.
    //
    // Where the repair moved a stuffed bit, so that what it changed is not
    // known, the window (DeliveredFrame::repair_window) bounds it instead:
    // every other reading of the doubtful bits makes a frame that differs
    // from the repaired one within it, or is not whole bytes.
    uint32_t window = std::numeric_limits<uint32_t>::max();
    // Where many decoders repair, levels far apart still stand where the
    // repair moved a stuffed bit (changed is 0): a bit gained or lost changes
    // the rest of the frame, which the FCS checks like any other candidate,
    // and the count already bounds those. Known changes far apart are
    // separate small damages, the kind a lucky repair by one of many
    // decoders makes; they stand where decoders of two other filters read
    // every changed bit as the repair has it (RivalCheck::agreeing): there
    // the repair guessed no bit those decoders did not read. Else they stand
    // only where the count keeps a lucky pass under 1 in 2,000 (32
    // candidates): the lucky one measured came at 52.
    bool far_shifted = false;
    size_t agreeing = 0;
    static constexpr size_t kAgreeingFilters = 2;
    static constexpr uint64_t kFarCandidates = kAloneCandidates / 2;
    bool covered() const {
        return (stretch <= kFcsCoveredBits && changed > 0 && changed <= kFcsCoveredBits) ||
               window <= kFcsCoveredBits;
    }
    bool stands() const { return independent || alone() || covered(); }
};

// Not thread-safe: the host holds its core lock around process_block and the
// readers below. Capture, overrun notes and callbacks stay with the host.
class Receiver {
  public:
    Receiver(const ModemConfig& config, uint32_t input_rate);
    // The decoders share state with their own receiver only.
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;

    BlockResult process_block(std::span<const float> block);

    ReceiverStats stats() const;
    bool channel_busy() const { return samples_seen_ < busy_until_; }
    const ModemProfile& profile() const { return profile_; }
    uint32_t input_rate() const { return input_rate_; }
    int64_t samples_seen() const { return samples_seen_; }
    int64_t dedup_span() const { return dedup_span_; }
    const std::vector<FrontEnd>& front_ends() const { return front_ends_; }
    size_t decoder_count() const;

  private:
    bool closing_flag_disputed(const DeliveredFrame& f) const;
    // Sums the levels of readings whose every decoder is past their closing
    // flag and appends what the sums decode to found_.
    void combine_readings(uint64_t fed);

    ModemProfile profile_;
    uint32_t input_rate_;
    std::vector<FrontEnd> front_ends_;
    std::vector<Receiver> alongside_;  // see ModemConfig::alongside
    DuplicateFilter recent_;
    std::vector<DeliveredFrame> found_;
    std::vector<size_t> found_front_end_;
    // samples_seen before the block each found frame closed in: this block
    // but for frames found in summed readings, which wait for every decoder.
    std::vector<int64_t> found_heard_;
    struct Held {
        DeliveredFrame frame;
        size_t front_end;
        double offset_hz;
        uint32_t votes_needed;
        bool odd;       // its votes must come from two front ends where there are several
        bool guess;     // needs a second decoder, of another front end when there are several
        bool cut;       // its closing flag may have been made by noise
        int64_t heard;  // samples_seen before the block that found it
        // Filters that must have found it: text with stray bytes, binary
        // information (see stray_text_filters_, binary_info_filters_).
        uint32_t filters;
    };
    uint32_t odd_frame_votes_ = 1;
    uint32_t plain_frame_votes_ = 1;
    uint32_t stray_text_filters_ = 0;
    uint32_t binary_info_filters_ = 0;
    bool hold_plain_frames_ = false;
    bool realigned_position_ = false;
    bool second_filter_ = false;  // repair_second_filter
    bool repair_text_position_ = false;
    bool far_alone_ = false;    // repair_far_alone
    bool far_shifted_ = false;  // repair_far_shifted
    RivalCheck rivals_;
    std::vector<Held> held_;  // repaired frames waiting for their rivals
    bool combine_ = false;
    std::vector<FrameReading> to_combine_;  // readings with levels, oldest first
    std::optional<Decoder> scratch_;        // holds a sum of readings while it is decoded
    std::optional<double> last_offset_hz_;
    int64_t samples_seen_ = 0;
    uint64_t activity_total_ = 0;
    int64_t busy_until_ = 0;
    int64_t dedup_span_ = 0;
    uint64_t fcs_total_ = 0;
    int64_t fcs_next_allowed_ = 0;
    int64_t fcs_mark_ = -1;
    int64_t last_frame_at_ = -1;
    uint32_t frames_decoded_ = 0;
    uint32_t frames_repaired_ = 0;
    uint32_t frames_fx25_corrected_ = 0;
    uint32_t frames_fx25_ = 0;
    uint32_t fcs_errors_ = 0;
};

}  // namespace afsk
