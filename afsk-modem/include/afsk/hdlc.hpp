#pragma once
// The per-decoder HDLC receiver: NRZI, flags, stuffing, FCS, bit repair, and
// the FX.25 receiver that listens to the same bits.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "afsk/fx25.hpp"
#include "afsk/profile.hpp"

namespace afsk {

struct DeliveredFrame {
    std::vector<uint8_t> bytes;  // AX.25 frame without its FCS
    bool repaired = false;
    const Fx25Code* fx25 = nullptr;  // the code it came in, for FX.25 frames
    int corrected = 0;               // bytes corrected by Reed-Solomon
    uint64_t at = 0;                 // input samples its front end had taken when it closed
    uint64_t opened = 0;             // the same at its opening flag, for HDLC frames
    // For a repaired frame: decoded bits from the first to the last bit that
    // was as doubtful as the least doubtful bit repair inverted. The 16-bit
    // FCS catches any damage confined to 16 bits; beyond that a repair can
    // pass it by chance.
    uint32_t repair_stretch = 0;
    // For a repaired frame: bits on the air from the first level as doubtful
    // as the inverted ones to the first 0 bit after the last, where the
    // stuffing of every reading that differs only at such levels agrees
    // again (see RepairBound).
    uint32_t repair_window = std::numeric_limits<uint32_t>::max();
    float repair_doubt = 0.0f;   // the highest confidence among the inverted bits
    uint32_t repair_spread = 0;  // decoded bits from the first to the last inverted bit
    float repair_weight = 0.0f;  // the confidences of the inverted bits summed
    // For a repaired frame: the bits (FCS included, byte by byte, least
    // significant bit first) where it differs from the decoder's own
    // reading; empty when a stuffed bit gained or lost shifted the rest.
    std::vector<uint32_t> repair_changes{};
    // For a repaired frame: how many sets of inverted levels repair tried,
    // this one included (see RepairBound).
    uint32_t repair_tries = 0;
    // For a repaired frame: the saved levels repair inverted.
    std::vector<uint32_t> repair_levels{};
    uint32_t decoder = 0;  // its index in its front end
    // Found in the levels of several decoders' readings summed, not by one
    // decoder: it speaks for none of them.
    bool combined = false;
    bool realigned = false;  // read a byte within its flags
    // Read a byte within the flags of a reading that repairs into another
    // frame: it only contests that repair and is never delivered, as it too
    // may be the lucky one.
    bool rival_only = false;
};

// FX.25 blocks that decoders of one receiver have already decoded. Most
// decoders of a receiver hear the same block at about the same moment; once
// one of them has decoded it, the others take its frame instead of decoding
// their own copy again.
struct Fx25Memo {
    struct Entry {
        const Fx25Code* code = nullptr;
        uint64_t at = 0;  // input samples when the block ended
        std::vector<uint8_t> frame;
        int corrected = 0;
    };
    uint64_t now = 0;   // input samples taken, kept by the front ends
    uint64_t near = 0;  // blocks ending this close (input samples) are the same block
    std::array<Entry, 8> recent{};
    size_t next = 0;

    const Entry* find(const Fx25Code* code) const;
    void remember(const Fx25Code* code, const std::vector<uint8_t>& frame, int corrected);
};

// A frame of 18 bytes or more that a decoder closed on a flag, whatever
// became of it: input samples at its opening and closing flags.
struct FrameSpan {
    uint64_t opened = 0;
    uint64_t closed = 0;
    uint32_t checked = 0;  // candidates its decoder's repair checked against the FCS
    // The first of them (up to Decoder::kKeptCandidates), each as a 64-bit
    // key of the levels checked: decoders that read alike check the same
    // candidates again.
    std::vector<uint64_t> keys{};
    // The key of the levels as read, checked against the FCS before any
    // repair (0: not known).
    uint64_t reading = 0;
    bool repairs = true;  // its decoder repairs frames
};

// A frame of 18 bytes or more that a decoder closed on a flag, as it read it
// (FCS included), whatever became of it: a second reading of the same bits.
struct FrameReading {
    uint64_t opened = 0;
    uint64_t closed = 0;
    size_t front_end = 0;
    uint32_t decoder = 0;
    std::vector<uint8_t> bytes;
    // The line levels from the opening flag's last bit on, closing flag
    // included, and their confidences; only where readings are combined.
    std::vector<uint8_t> levels{};
    std::vector<float> conf{};
    bool flag_level = true;
    bool may_repair = true;  // its decoder would have repaired it
    int64_t heard = 0;       // the receiver's samples_seen before the block it closed in
};

struct Fx25Receiver {
    uint64_t tag_shift = 0;
    const Fx25Code* block_code = nullptr;
    uint64_t fx25_bits = 0;
    std::array<uint8_t, 255> block{};
    std::array<float, 255> reliability{};
    uint64_t block_start = 0;
    uint64_t block_at = 0;    // input samples its front end had taken at the tag
    uint64_t block_end = 0;   // bit_count at the last bit of the last block (0: none yet)
    int64_t span_start = -1;  // bit_count span of the last FX.25 frame
    int64_t span_end = -1;
    uint32_t pending_fcs = 0;
    Fx25Memo* memo = nullptr;  // shared by the decoders of a receiver; none alone
};

struct Decoder {
    static constexpr size_t kMaxFrame = 512;
    static constexpr size_t kMaxSaved = 4923;
    // Past this many candidates no repair stands on its own (see RepairBound).
    static constexpr size_t kKeptCandidates = 66;

    explicit Decoder(const ModemConfig& config);

    std::array<uint8_t, kMaxFrame> frame{};
    uint64_t frame_len = 0;
    std::array<uint8_t, kMaxFrame> redecoded{};
    std::array<uint8_t, kMaxSaved> saved_levels{};
    std::array<float, kMaxSaved> saved_conf{};
    uint64_t saved = 0;

    uint32_t single_flips;
    uint32_t pair_flips;
    uint32_t triple_flips;
    uint32_t max_tries;
    uint32_t min_open_flags;
    bool repair;
    float repair_min_confidence;
    bool repair_far;
    bool text_position;  // ModemConfig::repair_text_position
    bool realign;
    uint32_t repair_tried = 0;  // the sets of levels the last repair tried
    // Every set of levels checked against the FCS for the frame last closed,
    // over all its repairs (as read and a byte within its flags).
    uint32_t checked = 0;
    std::vector<uint64_t> keys;  // of the first of those (see FrameSpan::keys)
    uint64_t reading = 0;        // the key of its levels as read (see FrameSpan::reading)
    uint32_t erasure_tries;
    bool fx25_receive;

    uint64_t activity = 0;
    uint64_t bit_count = 0;
    uint64_t frame_start = 0;
    uint64_t opened_at = 0;  // input samples its front end had taken at that flag
    Fx25Receiver fx;
    uint32_t ones = 0;
    uint32_t byte_bits = 0;
    uint32_t bits_since_flag = 0;
    uint32_t flags_in_row = 0;
    uint32_t flags_at_start = 0;
    uint32_t fcs_failures = 0;
    float prev_conf = 1.0f;
    bool in_frame = false;
    bool carrier = false;
    bool carrier_aborted = false;  // the run of ones going on ended a carrier
    bool last_level = true;
    bool flag_level = true;
    uint8_t shift = 0;
    uint8_t byte = 0;
};

// One sampled line level with its confidence; delivered frames are appended
// to out (an FX.25 frame before an HDLC frame closing on the same bit). A
// repaired frame whose reading also gives another frame a byte within its
// flags comes with that frame: one of them passed the FCS by chance.
void decode_bit(Decoder& d, bool level, float confidence, std::vector<DeliveredFrame>& out);

// The first count saved levels decoded again; a frame only when it passes the
// FCS and address checks.
std::optional<std::vector<uint8_t>> redecode(Decoder& d, size_t count);

// The frame in d's first `saved` levels (from the level after the opening
// flag through the closing flag), as read or, when `repair`, repaired like a
// frame a decoder closed, or nothing (also where a repaired frame has such a
// rival). Used on levels several decoders read.
std::optional<DeliveredFrame> decode_saved(Decoder& d, bool repair);

// Whether a frame d closes now may be repaired: it opened on a carrier or
// enough flags, and not inside an FX.25 block it already decoded.
bool may_repair(const Decoder& d);

// The FX.25 half of decode_bit; true when it delivered a frame into out.
bool fx25_bit(Decoder& d, bool bit, float confidence, std::vector<DeliveredFrame>& out);

}  // namespace afsk
