#include "afsk/profile.hpp"

#include <cmath>

namespace afsk {

const ModemProfile& vhf1200() {
    static const ModemProfile p{"vhf1200", 1200.0, 1200.0, 2200.0, 12000.0,
                                3200.0,    33,     900.0,  2700.0, 33};
    return p;
}

const ModemProfile& hf300() {
    static const ModemProfile p{"hf300", 300.0, 1600.0, 1800.0, 6000.0,
                                2500.0,  121,   1250.0, 2150.0, 65};
    return p;
}

const ModemProfile& profile_for_mode(std::string_view modem_mode) {
    return modem_mode == "hf300" ? hf300() : vhf1200();
}

namespace {

std::vector<double> steps(double first, double step, int count) {
    std::vector<double> v;
    for (int i = 0; i < count; ++i)
        v.push_back(first + step * i);
    return v;
}

// Normal effort's few decoders each need a clock that holds near the noise
// floor: the slicer flickers about each transition there, and the sender's
// clock may be a percent or so off. Their clocks follow only level changes
// at least 0.4 bit apart and learn the sender's rate. Maximum effort's
// many slices and filters already cover most of what that gains.
void steady_clock(FrontEndProfile& p) {
    p.clock_min_gap = 0.4;
    p.clock_rate_gain = 0.002;
    p.clock_rate_limit = 0.02;
}

FrontEndProfile vhf(const char* name, float emphasis, uint64_t stages, double window,
                    double clock_gain) {
    FrontEndProfile p;
    p.slices = steps(-8.0, 1.0, 23);
    p.offsets = {0.0};
    p.name = name;
    p.emphasis = emphasis;
    p.emphasis_stages = stages;
    p.window = window;
    p.clock_gain = clock_gain;
    p.band_low_hz = 900.0;
    p.band_high_hz = 2700.0;
    p.clock_target = 0.5;
    p.disc_smoothing = 0.7f;
    p.envelope_attack = 0.15f;
    p.envelope_decay = 0.0008f;
    return p;
}

FrontEndProfile hf(const char* name, double window) {
    FrontEndProfile p;
    p.name = name;
    p.band_low_hz = 1250.0;
    p.band_high_hz = 2150.0;
    p.emphasis = 0.0f;
    p.emphasis_stages = 1;
    // Near the noise floor at 300 baud, a bit's 20 samples hold enough noise
    // to move the transitions the clock follows: a gentler clock averages
    // them.
    p.clock_gain = 0.18;
    p.clock_target = 0.5;
    p.disc_smoothing = 0.5f;
    p.envelope_attack = 0.15f;
    p.envelope_decay = 0.0004f;
    p.zero_threshold = true;
    p.window = window;
    return p;
}

}  // namespace

std::vector<FrontEndProfile> vhf_front_ends() {
    return {
        vhf("flat", 0.0f, 1, 1.2, 0.28),
        vhf("boost 0.5, long", 0.5f, 1, 1.5, 0.28),
        vhf("boost 0.8 x2, long", 0.8f, 2, 1.5, 0.28),
        vhf("cut 0.5", -0.5f, 1, 1.2, 0.28),
        vhf("flat, slow clock", 0.0f, 1, 1.2, 0.12),
        vhf("boost 0.8 x2", 0.8f, 2, 1.2, 0.28),
    };
}

namespace {

std::vector<FrontEndProfile> normal_front_ends(const ModemProfile& profile) {
    if (profile.name == "hf300") {
        auto a = hf("hf", 1.5);
        a.slices = {0.0};
        a.offsets = steps(-80.0, 40.0, 5);
        steady_clock(a);
        return {a};
    }
    const auto all = vhf_front_ends();
    std::vector<FrontEndProfile> two{all[0], all[2]};
    for (auto& p : two) {
        p.slices = steps(-8.0, 4.4, 6);
        steady_clock(p);
    }
    return two;
}

}  // namespace

std::vector<FrontEndProfile> front_ends_for(const ModemProfile& profile, bool maximum_effort) {
    if (!maximum_effort) return normal_front_ends(profile);
    std::vector<FrontEndProfile> all;
    if (profile.name == "hf300") {
        // A second, narrower filter lets in less of the noise beside the
        // tones of a signal on tune; the wide one keeps those off tune.
        auto a = hf("hf", 1.5);
        auto b = hf("hf, narrow", 1.5);
        b.band_low_hz = 1400.0;
        b.band_high_hz = 2000.0;
        for (auto* p : {&a, &b}) {
            p->slices = {-3.0, 0.0, 3.0};
            p->offsets = steps(-100.0, 25.0, 9);
        }
        all = {a, b};
    } else {
        // Comparing the tones' energies leans each decision harder towards
        // the stronger tone, so near the noise floor the slicer and the
        // confidences repair ranks bits by follow the bits more than the
        // noise. The slow clock keeps magnitudes: with energies it repaired
        // a weak text frame wrong; the strong boosts gain nothing by them.
        all = vhf_front_ends();
        for (size_t i : {0, 1, 3})
            all[i].compare_energy = true;
    }
    // Normal effort's front ends run alongside: their clocks learn the
    // sender's rate, which maximum effort's gentle clocks do not, so a
    // sender whose clock is off loses no frame normal effort reads.
    for (auto& p : normal_front_ends(profile)) {
        p.name += ", steady clock";
        all.push_back(std::move(p));
    }
    return all;
}

ModemConfig modem_config(std::string_view modem_mode, bool maximum_effort,
                         std::optional<double> tx_amplitude) {
    ModemConfig c;
    c.profile = profile_for_mode(modem_mode);
    c.front_ends = front_ends_for(c.profile, maximum_effort);
    // Each repairing decoder adds its own chance of a lucky wrong frame;
    // maximum effort's many decoders repair only around each centre.
    if (maximum_effort) c.repair_reach = 1;
    // Repair may invert levels anywhere in the frame: what it tried is
    // bounded by the candidates it checks (see RepairBound), not by where.
    c.repair_far = true;
    // At 300 baud a frame at the noise floor most often fails on two or three
    // of its weakest levels, far apart; the likeliest few dozen sets hold them.
    // Most decoders read noise alike near the floor, so a frame no station
    // sends as it reads needs two of them.
    if (c.profile.name == "hf300") {
        c.repair_max_tries = maximum_effort ? 48 : 32;
        // Damage left in place beside a lucky repair seldom leaves digits
        // where a position has them.
        c.repair_text_position = true;
        c.odd_frame_votes = 2;
        if (maximum_effort) {
            // The repairing decoders reach a signal 50 Hz off tune.
            c.repair_reach = 2;
            c.repair_second_filter = true;
        }
    }
    // With over a hundred decoders closing frames on noise, one of them now
    // and then passes the 16-bit FCS by chance; noise almost never looks like
    // AX.25 addresses, and what a station sent most decoders hear.
    if (maximum_effort) {
        c.odd_frame_votes = 2;
        c.hold_plain_frames = true;
    }
    // Maximum effort at 1200 baud runs several times normal's decoders, so a
    // lucky FCS from one of them is several times likelier; a frame a station
    // sent is heard by more than one, and decoders of one filter read noise
    // alike.
    if (maximum_effort && c.profile.name == "vhf1200") {
        c.plain_frame_votes = 2;
        c.repair_second_filter = true;
        c.stray_text_filters = 3;
        c.binary_info_filters = 3;
        c.repair_text_position = true;
        c.repair_far_shifted = true;
    }
    // Normal effort's few decoders at 1200 baud gain most from summing their
    // readings; maximum effort's many already cover what the sum would find.
    // Normal effort's twelve decoders at 1200 baud also close enough frames on
    // noise that one passes the FCS now and then, and a frame without AX.25
    // addresses that a station really sent is heard by more than one of them.
    if (!maximum_effort && c.profile.name == "vhf1200") {
        c.combine_readings = true;
        // Its few decoders' repairs with levels far apart stand within the
        // bound: on fresh noise that rule refused good frames and no wrong one.
        c.repair_far_alone = true;
        // Decoders of both filters can share a lucky repair's damage, and
        // such a repair seldom leaves a position's digits in place.
        c.repair_text_position = true;
        c.odd_frame_votes = 2;
        // One decoder's reading of a weak frame's damage, stray bytes in its
        // text, passes the FCS by chance now and then; a frame a station
        // sent so is heard through both filters.
        c.stray_text_filters = 2;
    }
    // At the noise floor the flag next to a weak frame is often spoilt, and
    // the decoders then mostly read it alike.
    if (c.profile.name == "vhf1200") c.realign_flags = true;
    if (maximum_effort && c.profile.name == "vhf1200") c.realigned_position = true;
    if (maximum_effort) c.alongside.push_back(modem_config(modem_mode, false, tx_amplitude));
    double a = tx_amplitude.value_or(0.6);
    // NaN falls to 0 like any value below the range.
    c.tx_amplitude = a >= 0.0 ? (a <= 1.0 ? a : 1.0) : 0.0;
    return c;
}

}  // namespace afsk
