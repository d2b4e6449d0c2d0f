#pragma once
// Modem profiles, front-end descriptions and the receiver configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace afsk {

struct ModemProfile {
    std::string_view name;
    double baud;
    double mark_hz;
    double space_hz;
    double internal_rate;
    double lowpass_hz;
    uint64_t lowpass_taps;
    double band_low_hz;
    double band_high_hz;
    uint64_t band_taps;
};

const ModemProfile& vhf1200();
const ModemProfile& hf300();
// Only the exact text "hf300" chooses hf300; anything else is vhf1200.
const ModemProfile& profile_for_mode(std::string_view modem_mode);

struct FrontEndProfile {
    std::vector<double> slices{0.0};
    std::vector<double> offsets{0.0};
    std::string name;
    uint64_t emphasis_stages = 1;
    double band_low_hz = 0.0;
    double band_high_hz = 0.0;
    double window = 1.0;
    double clock_gain = 0.18;
    double clock_target = 0.5;
    float emphasis = 0.0f;
    float disc_smoothing = 0.5f;
    float envelope_attack = 0.15f;
    float envelope_decay = 0.0008f;
    // The slicer decides where mark and space are equally strong, in place
    // of midway between the tracked peaks of the discriminator: noise near
    // the floor drags the peaks about, while the normalised discriminator
    // keeps zero as its midpoint whatever the tones' balance.
    bool zero_threshold = false;
    // Second-order clock: each level change that moves the clock also moves
    // its rate by this share of its phase error (0: first-order), within
    // clock_rate_limit of the nominal rate. A sender's clock 1 % off drags
    // a gentle first-order clock a good part of a bit behind over a long frame.
    double clock_rate_gain = 0.0;
    double clock_rate_limit = 0.02;
    // A level change less than this many bits after the last one that moved
    // the clock leaves it alone: near the noise floor the slicer flickers
    // about each transition, and every flicker pulled the clock.
    double clock_min_gap = 0.0;
    // The discriminator compares the tones' energies in place of their
    // magnitudes. Its sign is the same, but its value leans harder towards
    // the stronger tone: at the noise floor the slicer's threshold, its
    // smoothing and the confidence repair ranks bits by then follow the
    // bits more than the noise.
    bool compare_energy = false;
};

// The six VHF front ends with their 23 slices (maximum effort).
std::vector<FrontEndProfile> vhf_front_ends();
// The front ends a modem start chooses for a profile and effort.
std::vector<FrontEndProfile> front_ends_for(const ModemProfile& profile, bool maximum_effort);

struct ModemConfig {
    std::vector<FrontEndProfile> front_ends = vhf_front_ends();
    uint32_t single_flips = 48;
    uint32_t pair_flips = 16;
    uint32_t triple_flips = 8;
    // Repair gives up after this many sets of inverted levels (0: tries them
    // all): each set tried is one more chance of a lucky FCS.
    uint32_t repair_max_tries = 0;
    uint32_t min_open_flags = 1;
    bool repair = true;
    // Repair runs only when every bit it does not try is at least this
    // certain (0..1; 0 repairs always).
    float repair_min_confidence = 0.3f;
    // Repair may change bits further apart than the 16 the FCS vouches for.
    bool repair_far = false;
    // Such a repair may stand on its own reading (see RepairBound): where
    // many decoders repair, inverted levels far apart were a sign of a guess
    // that made the FCS pass. Not a repair of the sum of the decoders'
    // readings: the sum is no decoder of its own, and its repairs far apart
    // passed the FCS by chance on a long noise ladder.
    bool repair_far_alone = false;
    // Short of that, such a repair may stand on its own where it moved a
    // stuffed bit, where decoders of two other filters read every bit it
    // changed as it has them, or within half the count (see
    // RepairBound::far_shifted). Not a repair of a frame read a byte within
    // its flags: one such repair that moved a stuffed bit passed the FCS by
    // chance.
    bool repair_far_shifted = false;
    // Only the decoders at most this many slice and offset steps from their
    // front end's centre decoder repair frames; all of them when empty.
    std::optional<uint32_t> repair_reach;
    // A frame that passed its FCS unrepaired but that no station sends as it
    // reads (see ax25_sendable) is delivered only when at least this many
    // decoders found it (1: always), of two front ends where there are
    // several (two filters where repair_second_filter): neighbouring
    // decoders of one filter share their reading of noise. Above 1, an
    // unrepaired APRS frame with binary information (see ax25_info_kind)
    // also waits for the decoders that read on through its closing flag,
    // and where repair_second_filter needs two filters or three decoders.
    uint32_t odd_frame_votes = 1;
    // Where odd_frame_votes is above 1: an APRS frame whose information is
    // text with stray bytes in it (see ax25_stray_bytes), unrepaired or
    // repaired, is delivered only when decoders of this many filters found
    // it (0: as any other). Where a weak frame's damage is read alike
    // through two filters, a lucky FCS gives them both the same wrong frame.
    uint32_t stray_text_filters = 0;
    // Where odd_frame_votes is above 1: an unrepaired APRS frame whose
    // information is binary (see ax25_info_kind) is delivered only when
    // decoders of this many filters found it (0: as odd_frame_votes says).
    // A bit slipped in a weak frame shifts the rest into binary, and
    // decoders of two filters that read the slip alike pass the same lucky
    // FCS.
    uint32_t binary_info_filters = 0;
    // Any other frame that passed its FCS unrepaired and carries no FX.25
    // block is delivered only when at least this many decoders found it.
    uint32_t plain_frame_votes = 1;
    // Frames that passed their FCS unrepaired wait, as repaired ones do, until
    // every decoder has heard their stretch, so that all their rivals count.
    bool hold_plain_frames = false;
    // The levels that several decoders read of one frame are also summed,
    // each weighted by its confidence, and the sum decoded and repaired as
    // one more reading: where each decoder alone misreads a few bits of a
    // weak frame, they seldom all misread the same ones.
    bool combine_readings = false;
    // A repaired frame whose APRS position does not read as one (see
    // ax25_position_ok) never stands, not even on a second reading: damage
    // left in place beside a lucky repair leaves text, but seldom digits
    // where a position has them, and decoders that share that damage find
    // the same wrong frame. Nor does one to an APRS destination with another
    // protocol byte (see ax25_aprs_protocol_ok).
    bool repair_text_position = false;
    // Front ends are told apart by their filters where a frame must be found
    // by decoders of two front ends (see odd_frame_votes and
    // stray_text_filters): with many slices and clocks per filter, a weak
    // frame's damage is read alike by dozens of decoders of one filter.
    bool repair_second_filter = false;
    // A frame that fails its FCS and repair is decoded and repaired once more
    // a byte within each of its flags: where noise spoilt the last flag
    // before a frame, the frame opens on the flag before and reads the
    // spoilt one as its first byte, and where noise spoilt its closing flag
    // it reads on to the next. Such a repair counts the sets repair tried on
    // the frame as read among its tries.
    bool realign_flags = false;
    // A frame read a byte within its flags that passes the FCS without repair
    // had two more chances of a lucky one; where many decoders each take
    // them, one that misreads a position neither stands nor vouches for
    // another reading.
    bool realigned_position = false;
    // Receivers of these configurations run alongside on the same sound, and
    // every frame they deliver is delivered too: maximum effort runs normal
    // effort whole, so that it reads every frame normal effort reads, its
    // own rules judging only what its own front ends find.
    std::vector<ModemConfig> alongside{};
    double tx_amplitude = 0.6;
    ModemProfile profile = vhf1200();
    uint32_t erasure_tries = 4;
    bool fx25_receive = true;
};

// The configuration a modem start builds: profile by mode text, front ends by
// effort, amplitude clamped to 0..1 (0.6 when absent).
ModemConfig modem_config(std::string_view modem_mode, bool maximum_effort,
                         std::optional<double> tx_amplitude = std::nullopt);

}  // namespace afsk
