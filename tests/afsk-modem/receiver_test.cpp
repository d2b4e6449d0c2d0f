// The per-block receive processing: duplicates, statistics, channel busy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include <corvane/wav.hpp>

#include "afsk/ax25.hpp"
#include "afsk/filter.hpp"
#include "afsk/front_end.hpp"
#include "afsk/kiss.hpp"
#include "repair_recordings.hpp"
#include "support.hpp"
#include "under_ci.hpp"

namespace afsk {
namespace {

constexpr uint32_t kRate = 48000;

// A short burst (10 head flags) holding the frames.
std::vector<float> burst(const std::vector<std::vector<uint8_t>>& frames) {
    KissParams p;
    p.txdelay = 7;
    return build_burst(frames, p, vhf1200(), 0, kRate, 0.5);
}

std::vector<float> silence(double seconds) {
    return std::vector<float>(static_cast<size_t>(seconds * kRate), 0.0f);
}

struct Rx {
    Receiver rx;
    std::vector<ReceivedFrame> frames;
    std::vector<std::vector<uint8_t>> kiss;
    explicit Rx(bool maximum = false) : rx(modem_config("vhf1200", maximum), kRate) {}
    void play(const std::vector<float>& audio) {
        const size_t block = 960;
        for (size_t i = 0; i < audio.size(); i += block) {
            auto r = rx.process_block(
                std::span<const float>(audio).subspan(i, std::min(block, audio.size() - i)));
            for (auto& f : r.frames)
                frames.push_back(std::move(f));
            for (auto& k : r.kiss)
                kiss.push_back(std::move(k));
        }
    }
};

TEST(DuplicateFilter, WindowsExpiryAndCapacity) {
    DuplicateFilter f;
    const std::vector<uint8_t> a{1, 2, 3}, b{1, 2, 4};
    f.remember(a, 1000, 500);
    EXPECT_TRUE(f.seen(a, 1400, 500));
    EXPECT_TRUE(f.seen(a, 1500, 500));
    EXPECT_FALSE(f.seen(a, 1501, 500));
    EXPECT_TRUE(f.seen(a, 1501, 600)) << "a longer window of the new copy still matches";
    EXPECT_FALSE(f.seen(b, 1400, 500));
    f.prune(2000, 500);
    EXPECT_EQ(f.size(), 1u) << "expired at 1500, not older than 2000 - 500";
    f.prune(2001, 500);
    EXPECT_EQ(f.size(), 0u);
    for (int i = 0; i < 40; ++i)
        f.remember({static_cast<uint8_t>(i)}, 0, 10);
    EXPECT_EQ(f.size(), 32u);
    EXPECT_FALSE(f.seen({0}, 0, 10));
    EXPECT_TRUE(f.seen({39}, 0, 10));
}

TEST(Receiver, RepeatsWithinHalfASecondAreDuplicates) {
    const auto frame = test::ui_frame("repeat");
    const auto b = burst({frame});
    for (double gap_to_next_start : {0.3, 0.4, 0.6, 1.0}) {
        Rx r;
        auto audio = silence(0.1);
        audio.insert(audio.end(), b.begin(), b.end());
        audio.resize(audio.size() + static_cast<size_t>(gap_to_next_start * kRate) - b.size(),
                     0.0f);
        audio.insert(audio.end(), b.begin(), b.end());
        auto tail = silence(0.3);
        audio.insert(audio.end(), tail.begin(), tail.end());
        r.play(audio);
        EXPECT_EQ(r.frames.size(), gap_to_next_start < 0.5 ? 1u : 2u) << gap_to_next_start;
    }
}

TEST(Receiver, AllDecodersOfMaximumEffortDeliverOneCopy) {
    Rx r(true);
    const auto frame = test::ui_frame(std::string("\xC0 kiss \xDB", 8));
    auto audio = silence(0.1);
    const auto b = burst({frame});
    audio.insert(audio.end(), b.begin(), b.end());
    const auto tail = silence(0.4);
    audio.insert(audio.end(), tail.begin(), tail.end());
    r.play(audio);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].bytes, frame);
    EXPECT_EQ(r.frames[0].front_end, 0u);
    EXPECT_EQ(r.frames[0].offset_hz, 0.0);
    ASSERT_EQ(r.kiss.size(), 1u);
    EXPECT_EQ(r.kiss[0], kiss_encode_data(frame));
    EXPECT_GE(r.kiss[0].size(), frame.size() + 3);
    const auto s = r.rx.stats();
    EXPECT_EQ(s.frames_decoded, 1u);
    EXPECT_EQ(s.frames_repaired, 0u);
    ASSERT_TRUE(s.last_offset_hz.has_value());
    EXPECT_GT(s.signal_level, 0.0f);
}

TEST(Receiver, ChannelIsBusyWhileFlagsAreHeardAndFor300msAfter) {
    Rx r;
    EXPECT_FALSE(r.rx.channel_busy());
    KissParams p;  // 75 head flags: a carrier for half a second
    auto audio = build_burst({test::ui_frame("busy")}, p, vhf1200(), 0, kRate, 0.5);
    audio.resize(kRate / 4);  // stop in the middle of the head flags
    r.play(audio);
    EXPECT_TRUE(r.rx.channel_busy());
    EXPECT_TRUE(r.rx.stats().channel_busy);
    r.play(silence(0.2));
    EXPECT_TRUE(r.rx.channel_busy());
    r.play(silence(0.2));
    EXPECT_FALSE(r.rx.channel_busy());
}

TEST(Receiver, LostFramesAreCountedOncePerTransmissionAndTakenBackWhenItDecodes) {
    const auto good = test::ui_frame("good one");
    auto damaged = test::ui_frame("damaged beyond repair");
    // A burst whose first frame's FCS cannot match after a few flips: many bits wrong.
    auto damaged_burst = [](const std::vector<std::vector<uint8_t>>& frames) {
        KissParams p;
        p.txdelay = 7;
        auto bits = burst_bits(frames, p, vhf1200(), 0);
        for (size_t i = 120; i < 200; i += 9)
            bits[i] ^= 1;
        return modulate(nrzi(bits), vhf1200(), kRate, 0.5);
    };

    Rx r;
    r.play(silence(0.1));
    r.play(damaged_burst({damaged}));
    r.play(silence(0.7));
    EXPECT_TRUE(r.frames.empty());
    EXPECT_EQ(r.rx.stats().fcs_errors, 1u);

    // The damaged frame and, right behind it in the same transmission, a good one.
    r.play(damaged_burst({damaged, good}));
    r.play(silence(0.3));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.rx.stats().fcs_errors, 1u)
        << "raised by the damaged frame, lowered by the good one";
}

TEST(Receiver, NoiseRaisesLostFramesAtMostTwiceASecond) {
    Rx r(true);
    std::mt19937 rng(8);
    std::normal_distribution<float> n(0.0f, 0.3f);
    std::vector<float> noise(5 * kRate);
    for (float& x : noise)
        x = n(rng);
    r.play(noise);
    EXPECT_LE(r.rx.stats().fcs_errors, 10u);
    EXPECT_TRUE(r.frames.empty());
}

TEST(Receiver, NonFiniteAndHugeSamplesDoNotStopDecoding) {
    Rx r;
    std::vector<float> bad(4800, std::numeric_limits<float>::quiet_NaN());
    bad[10] = std::numeric_limits<float>::infinity();
    bad[20] = 3e38f;
    bad[30] = -3e38f;
    r.play(bad);
    r.play(silence(0.5));
    const auto frame = test::ui_frame("after the storm");
    r.play(burst({frame}));
    r.play(silence(0.3));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].bytes, frame);
    EXPECT_TRUE(std::isfinite(r.rx.stats().signal_level));
}

TEST(RivalCheck, DifferentFramesOnTheSameFlag) {
    const uint64_t span = 640;  // 16 bits at 1200 bit/s and 48 kHz
    auto frame = [](uint8_t tag, uint64_t at) {
        DeliveredFrame f;
        f.bytes = {tag, 1, 2, 3};
        f.at = at;
        return f;
    };
    struct Case {
        const char* what;
        DeliveredFrame other;
        bool contested;
    };
    const auto repaired = frame(7, 100000);
    const std::vector<Case> cases{
        {"the same frame from another decoder", frame(7, 100000 + 40), false},
        {"a different frame on the same flag", frame(8, 100000 - 40), true},
        {"a different frame 16 bits away", frame(8, 100000 + span), true},
        {"the next frame of the burst", frame(8, 100000 + 18 * 8 * 40), false},
        {"the previous frame of the burst", frame(8, 100000 - 18 * 8 * 40), false},
    };
    for (const auto& c : cases) {
        RivalCheck check(span, 40.0);
        check.heard(repaired);
        check.heard(c.other);
        EXPECT_EQ(check.contested(repaired), c.contested) << c.what;
    }
    // A frame that passed its FCS stands only with more decoders than its rival.
    {
        RivalCheck check(span, 40.0);
        const auto plain = frame(9, 200000);
        check.heard(plain);
        EXPECT_FALSE(check.outvoted(plain)) << "alone";
        check.heard(frame(10, 200000 + 8));
        EXPECT_TRUE(check.outvoted(plain)) << "one against one";
        check.heard(frame(9, 200000 - 8));
        EXPECT_FALSE(check.outvoted(plain)) << "two against one";
        check.heard(frame(10, 200000 + 16));
        check.heard(frame(10, 200000 + 24));
        EXPECT_TRUE(check.outvoted(plain)) << "two against three";
        check.heard(frame(9, 200000 + 24));
        check.heard(frame(9, 200000 + 32));
        EXPECT_FALSE(check.outvoted(plain)) << "four against three";
        check.heard(frame(11, 200000 + 5 * span));
        check.heard(frame(11, 200000 + 5 * span));
        check.heard(frame(11, 200000 + 5 * span));
        check.heard(frame(11, 200000 + 5 * span));
        EXPECT_FALSE(check.outvoted(plain)) << "votes far away do not count";
    }

    RivalCheck check(span, 40.0);
    const uint64_t none = std::numeric_limits<uint64_t>::max();
    EXPECT_FALSE(check.ready(repaired, 100000 + 2 * span - 1, none));
    EXPECT_TRUE(check.ready(repaired, 100000 + 2 * span, none));
    // An FX.25 block whose tag came before the frame closed may hold the frame.
    EXPECT_FALSE(check.ready(repaired, 100000 + 2 * span, 100000 - 1));
    EXPECT_TRUE(check.ready(repaired, 100000 + 2 * span, 100000 + 1));
    // What is forgotten can no longer meet a frame that is not yet ready.
    check.heard(frame(8, 100000 - span));
    check.prune(100000 + 2 * span - 1);
    EXPECT_TRUE(check.contested(repaired));
}

// The sum of several decoders' readings holds the readings of those that
// found the same frame alone: it is no second vote for them, nor a second
// front end or filter (it holds the readings of several), and they are none
// for it.
TEST(RivalCheck, AFrameFoundInSummedReadingsIsOneVoteForItselfAlone) {
    const uint64_t span = 640;
    DeliveredFrame repaired;
    repaired.bytes = {7, 1, 2, 3};
    repaired.at = 100000;
    repaired.repaired = true;
    DeliveredFrame summed = repaired;
    summed.at += 40;
    summed.combined = true;
    RivalCheck check(span, 40.0);
    check.heard(repaired, 0);
    check.heard(summed, 1);
    EXPECT_EQ(check.votes(repaired), 1u);
    EXPECT_EQ(check.votes(summed), 1u);
    EXPECT_EQ(check.front_ends(repaired), 1u);
    EXPECT_EQ(check.front_ends(repaired, true), 1u);
    DeliveredFrame rival = repaired;
    rival.bytes[0] = 8;
    rival.repaired = false;
    check.heard(rival);
    EXPECT_TRUE(check.outvoted(summed)) << "one decoder against the sum";
    EXPECT_TRUE(check.contested(repaired));
}

TEST(RivalCheck, AnFx25FrameIsNeverOutvotedByTheBrokenPlainCopy) {
    // Three decoders repair the plain HDLC copy inside an FX.25 block into the
    // same wrong frame; two decoders correct the block itself.
    const uint64_t span = 640;
    RivalCheck check(span, 40.0);
    DeliveredFrame fx;
    fx.bytes.assign(60, 0x41);
    fx.fx25 = &fx25_codes()[0];
    fx.corrected = 3;
    fx.at = 300000;
    DeliveredFrame wrong;
    wrong.bytes.assign(60, 0x41);
    wrong.bytes[20] = 0x43;
    wrong.repaired = true;
    wrong.at = 300000 - 16 * 8 * 40;  // before the check bytes
    for (int i = 0; i < 3; ++i)
        check.heard(wrong);
    check.heard(fx);
    check.heard(fx);
    ASSERT_TRUE(check.contested(fx));
    EXPECT_FALSE(check.outvoted(fx));
    EXPECT_TRUE(check.contested(wrong));
    // The same bytes without FX.25 would lose the vote.
    DeliveredFrame plain = fx;
    plain.fx25 = nullptr;
    EXPECT_TRUE(check.outvoted(plain));
}

TEST(RivalCheck, AnFx25FrameContestsRepairedReadingsAnywhereInItsBlock) {
    // RS(255,239) closes 64 + 255 x 8 bits after its tag began; its frame of
    // 30 bytes lies at the start of the block.
    const uint64_t span = 640;
    const double bit = 40.0;
    const uint64_t tag = 500000;
    DeliveredFrame fx;
    fx.bytes.assign(30, 0x41);
    fx.fx25 = &fx25_codes()[0];
    fx.at = tag + static_cast<uint64_t>((64 + 255 * 8) * bit);
    auto repaired = [&](size_t bytes, uint64_t bits_after_tag) {
        DeliveredFrame f;
        f.bytes.assign(bytes, 0x42);
        f.repaired = true;
        f.repair_stretch = 2;
        f.at = tag + static_cast<uint64_t>(static_cast<double>(bits_after_tag) * bit);
        return f;
    };
    const struct {
        const char* what;
        DeliveredFrame f;
        bool contested;
    } cases[] = {
        {"the plain reading of its frame", repaired(30, 64 + 34 * 8), true},
        {"a shortened reading that closes early", repaired(20, 64 + 23 * 8), true},
        {"a reading that closes in the check bytes", repaired(240, 64 + 250 * 8), true},
        {"the frame of the next block", repaired(30, 2 * (64 + 255 * 8) + 34 * 8), false},
    };
    for (const auto& c : cases) {
        RivalCheck check(span, bit);
        check.heard(c.f);
        check.heard(fx);
        EXPECT_EQ(check.contested(c.f), c.contested) << c.what;
    }
}

TEST(RivalCheck, AGuessIsNoRivalAndNeedsDecodersOfAnotherFrontEnd) {
    // A repair is a guess when its doubtful stretch is longer than the 16
    // bits the FCS covers and the bits it inverted were not clearly doubtful.
    const uint64_t span = 640;
    auto frame = [](uint8_t tag, uint32_t stretch, float doubt = 0.5f) {
        DeliveredFrame f;
        f.bytes.assign(40, tag);
        f.repaired = true;
        f.repair_stretch = stretch;
        f.repair_doubt = doubt;
        f.at = 300000;
        return f;
    };
    const auto vouched = frame(1, 16);
    const auto guess = frame(2, 17);
    EXPECT_FALSE(RivalCheck::guess(vouched));
    EXPECT_TRUE(RivalCheck::guess(guess));
    EXPECT_FALSE(RivalCheck::guess(frame(2, 500, 0.2f))) << "clearly doubtful inverted bits";
    // Doubtful bits inverted far apart that were fairly sure together: a
    // burst at the FCS read as one bit there and one in a clean stretch.
    const struct {
        const char* what;
        uint32_t spread;
        float weight;
        bool guess;
    } apart[] = {
        {"two bits 146 apart, 0.38 and 0.39", 148, 0.77f, true},
        {"the same bits side by side", 3, 0.77f, false},
        {"two weak bits far apart", 148, 0.42f, false},
    };
    for (const auto& c : apart) {
        auto f = frame(2, 750, 0.39f);
        f.repair_spread = c.spread;
        f.repair_weight = c.weight;
        EXPECT_EQ(RivalCheck::guess(f), c.guess) << c.what;
    }
    DeliveredFrame plain = vouched;
    plain.repaired = false;
    plain.repair_stretch = 0;
    plain.bytes.assign(40, 3);
    EXPECT_FALSE(RivalCheck::guess(plain));

    {
        RivalCheck check(span, 40.0);
        check.heard(vouched, 0);
        check.heard(guess, 0);
        EXPECT_FALSE(check.contested(vouched)) << "a guess contests nothing";
        EXPECT_TRUE(check.contested(guess));
    }
    RivalCheck check(span, 40.0);
    check.heard(plain, 1);
    check.heard(guess, 0);
    check.heard(guess, 0);
    EXPECT_FALSE(check.outvoted(plain)) << "two guesses against one plain frame";
    EXPECT_EQ(check.votes(guess), 2u);
    EXPECT_EQ(check.front_ends(guess), 1u);
    check.heard(guess, 2);
    EXPECT_EQ(check.votes(guess), 3u);
    EXPECT_EQ(check.front_ends(guess), 2u);
}

// A repaired frame stands on its own reading only while every set of levels
// checked against the 16-bit FCS for its frame, by any decoder, keeps a
// lucky pass under 1 in 1,000, and only where it inverted weak levels within
// the 16 bits the FCS tells apart; otherwise only on a second independent
// reading.
TEST(RepairBound, CandidatesWeaknessAndSpreadDecideARepairStandingAlone) {
    struct Case {
        const char* what;
        uint64_t candidates;
        float doubt;
        uint32_t spread;
        bool independent;
        bool stands;
        uint32_t stretch = std::numeric_limits<uint32_t>::max();
        uint32_t changed = 0;
        bool far_alone = false;
        uint32_t window = std::numeric_limits<uint32_t>::max();
        bool far_shifted = false;
        size_t agreeing = 0;
    };
    constexpr uint32_t kUnbounded = std::numeric_limits<uint32_t>::max();
    const Case cases[] = {
        {"one weak level, first set", 1, 0.05f, 2, false, true},
        {"weak levels side by side, 65 sets over all decoders", 65, 0.29f, 16, false, true},
        {"66 sets: over 1 in 1,000", 66, 0.05f, 2, false, false},
        {"thousands of sets", 11566, 0.05f, 2, false, false},
        {"a level read fairly clearly", 4, 0.3f, 2, false, false},
        {"a level read clearly", 1, 0.93f, 2, false, false},
        {"weak levels 17 bits apart", 4, 0.1f, 17, false, false},
        {"weak levels far apart", 4, 0.1f, 429, false, false},
        {"thousands of sets, a second independent reading", 11566, 0.93f, 429, true, true},
        {"weak levels far apart where few decoders repair", 4, 0.1f, 429, false, true,
         std::numeric_limits<uint32_t>::max(), 0, true},
        {"66 sets where few decoders repair", 66, 0.1f, 429, false, false,
         std::numeric_limits<uint32_t>::max(), 0, true},
        // Damage within 16 bits: the FCS tells it from any other there.
        {"a burst's stretch: all doubt and changes within 16 bits", 11566, 0.93f, 9, false, true,
         14, 7},
        {"a doubtful stretch of 17 bits", 11566, 0.93f, 9, false, false, 17, 7},
        {"changed bits 17 apart", 11566, 0.93f, 9, false, false, 14, 17},
        {"changes not known: a stuffed bit shifted the rest", 11566, 0.93f, 9, false, false, 14, 0},
        // Where a stuffed bit moved, the doubtful levels up to where the
        // stuffing of every reading of them agrees again bound the change.
        {"a stuffed bit moved, its window within 16 bits", 11566, 0.93f, 9, false, true, 14, 0,
         false, 16},
        {"a stuffed bit moved, its window 17 bits", 11566, 0.93f, 9, false, false, 14, 0, false,
         17},
        // Where many decoders repair, weak levels far apart stand where they
        // moved a stuffed bit, not as separate changes far apart.
        {"weak levels far apart, a stuffed bit moved", 4, 0.1f, 429, false, true, 430, 0, false,
         kUnbounded, true},
        {"weak levels far apart, changes 232 bits apart", 52, 0.02f, 232, false, false, 232, 232,
         false, 234, true},
        // Changes far apart that nobody confirms need the count kept at half.
        {"changes 232 bits apart, 32 sets", 32, 0.02f, 232, false, true, 232, 232, false, 234,
         true},
        {"changes 232 bits apart, 33 sets", 33, 0.02f, 232, false, false, 232, 232, false, 234,
         true},
        {"a stuffed bit moved, 66 sets", 66, 0.1f, 429, false, false, 430, 0, false, kUnbounded,
         true},
        {"a stuffed bit moved, a level read fairly clearly", 4, 0.3f, 429, false, false, 430, 0,
         false, kUnbounded, true},
        {"changes 232 bits apart, two other filters read them so", 52, 0.02f, 232, false, true, 232,
         232, false, 234, true, 2},
        {"changes 232 bits apart, one other filter read them so", 52, 0.02f, 232, false, false, 232,
         232, false, 234, true, 1},
    };
    for (const Case& c : cases) {
        RepairBound b{c.candidates, c.doubt,     c.spread, c.independent, c.stretch,
                      c.changed,    c.far_alone, c.window, c.far_shifted};
        b.agreeing = c.agreeing;
        EXPECT_EQ(b.stands(), c.stands) << c.what;
    }
    EXPECT_LT(static_cast<double>(RepairBound::kAloneCandidates) / 65536.0, 0.001);
}

// A frame whose text is `text`, heard whole from input sample 100,000 at
// `bit` input samples a bit; repaired where `repaired`.
DeliveredFrame frame_heard(const std::string& text, double bit, bool repaired) {
    DeliveredFrame f;
    f.bytes = test::ui_frame(text);
    f.repaired = repaired;
    f.opened = 100000;
    f.at = 100000 + static_cast<uint64_t>(static_cast<double>(f.bytes.size() + 4) * 8 * bit);
    return f;
}

// The candidates counted for a repaired frame: of every repairing decoder
// that closed a frame on either of its flags, as many as it checked, up to
// as many as the repair that found it needed, each distinct one once:
// decoders that read the frame alike check the same candidates again.
TEST(RivalCheck, CountsTheDistinctCandidatesEveryDecoderCheckedForAFrame) {
    const double bit = 40.0;
    DeliveredFrame f = frame_heard("counted", bit, true);
    f.repair_tries = 10;
    auto keys = [](uint64_t from, uint64_t count) {
        std::vector<uint64_t> k;
        for (uint64_t i = 0; i < count; ++i)
            k.push_back(from + i);
        return k;
    };
    const struct {
        const char* what;
        std::vector<FrameSpan> others;  // besides the decoder that found it
        uint64_t candidates;
    } cases[] = {
        {"alone", {}, 10},
        {"one that read alike and found it too", {{f.opened + 30, f.at, 10, keys(1, 10)}}, 10},
        {"one that read alike and found nothing: up to the repair's tries",
         {{f.opened + 30, f.at, 66, keys(1, 66)}},
         10},
        {"one that read otherwise and found nothing",
         {{f.opened + 30, f.at, 66, keys(1001, 66)}},
         20},
        {"one sharing some candidates", {{f.opened, f.at, 8, keys(6, 8)}}, 13},
        {"one that read on, one that opened earlier",
         {{f.opened, f.at + 400, 3, keys(2001, 3)}, {f.opened - 9000, f.at, 5, keys(3001, 5)}},
         18},
        {"keys not kept count in full", {{f.opened, f.at, 7}}, 17},
        {"the next frame", {{f.at, f.at + 90000, 60, keys(4001, 60)}}, 10},
        // A repair's chances are the sets repairs tried; the readings as
        // read are those of frames that passed unrepaired.
        {"the readings of others", {{f.opened, f.at, 0, {}, 7001, false}}, 10},
        {"the reading and sets of one that repairs",
         {{f.opened, f.at, 66, keys(1001, 66), 7001, true}},
         20},
    };
    for (const auto& c : cases) {
        RivalCheck check(static_cast<uint64_t>(16 * bit), bit);
        check.closed(FrameSpan{f.opened, f.at, 10, keys(1, 10)});  // the decoder that found it
        for (const FrameSpan& s : c.others)
            check.closed(s);
        EXPECT_EQ(check.candidates(f), c.candidates) << c.what;
    }
    // A frame that passed the FCS unrepaired: the distinct readings of every
    // decoder on its flags, repairing or not, and none of the sets repairs
    // tried.
    DeliveredFrame plain = f;
    plain.repaired = false;
    plain.repair_tries = 0;
    RivalCheck check(static_cast<uint64_t>(16 * bit), bit);
    for (uint64_t i = 0; i < 80; ++i) {
        const uint64_t reading = 7000 + std::min<uint64_t>(i, 70);
        check.closed(i % 2 == 0 ? FrameSpan{f.opened, f.at, 10, keys(100 * i, 10), reading}
                                : FrameSpan{f.opened + 30, f.at, 0, {}, reading, false});
    }
    check.closed(FrameSpan{f.at, f.at + 90000, 0, {}, 9000, false});  // the next frame
    EXPECT_EQ(check.candidates(plain), 71u);
}

// A frame that passed the FCS unrepaired, and that other decoders reached
// only by repairs past the bound: they read it otherwise at levels they were
// fairly sure of, as where noise made one decoder lose a bit and the rest of
// its reading, shifted by a bit, passed the FCS by chance.
TEST(RivalCheck, APlainReadingOthersReachedOnlyPastTheBoundIsContradicted) {
    const double bit = 40.0;
    const DeliveredFrame f = frame_heard("read once", bit, false);
    const struct Case {
        const char* what;
        bool same_frame;
        bool repaired;
        uint32_t tries;
        bool contradicted;
        enum { close, shifted, far } levels = close;  // the inverted ones
        bool realigned = false;
    } cases[] = {
        {"another repaired it after 449 sets", true, true, 449, true},
        // Where many repair, weak levels far apart that moved a stuffed bit
        // stand by themselves, but not in a reading a byte within its
        // flags; far apart changes known only within half the count.
        {"another moved a stuffed bit by weak levels far apart", true, true, 3, false,
         Case::shifted},
        {"another read a byte within its flags did so", true, true, 3, true, Case::shifted, true},
        {"another changed bits far apart after 40 sets", true, true, 40, true, Case::far},
        {"another changed bits far apart at its third set", true, true, 3, false, Case::far},
        {"another repaired it at its third set", true, true, 3, false},
        {"another read it as it is", true, false, 0, false},
        {"another repaired another frame after 449 sets", false, true, 449, false},
    };
    for (const auto& c : cases) {
        RivalCheck check(static_cast<uint64_t>(16 * bit), bit);
        DeliveredFrame g = f;
        if (!c.same_frame) g.bytes = test::ui_frame("read twice");
        g.repaired = c.repaired;
        g.repair_tries = c.tries;
        g.repair_doubt = 0.1f;
        g.repair_spread = c.levels == Case::close ? 2 : 300;
        g.repair_changes = {80, 81};
        g.realigned = c.realigned;
        if (c.levels != Case::close) check.far_shifted(true);
        if (c.levels == Case::shifted) g.repair_changes.clear();
        if (c.levels == Case::far) g.repair_changes.push_back(379);
        g.decoder = 2;
        check.heard(f, 0);
        check.heard(g, 1);
        EXPECT_EQ(check.contradicted(f), c.contradicted) << c.what;
    }
}

// Decoders that share a burst's damage repair it alike into one wrong frame:
// a second reading is a decoder of another front end that found the frame
// with its own changes, or none, and that could stand by itself: repairs
// that each went past the bound do not vouch for each other.
TEST(RivalCheck, AnIndependentReadingChangedOtherBitsOrNone) {
    const double bit = 40.0;
    DeliveredFrame f = frame_heard("read twice", bit, true);
    f.repair_changes = {80, 81};
    f.repair_tries = 186;
    f.repair_doubt = 0.13f;
    f.repair_spread = 485;
    struct Case {
        const char* what;
        size_t front_end;
        bool repaired;
        std::vector<uint32_t> changes;
        bool independent;
        uint32_t tries = 1;
        float doubt = 0.1f;
        uint32_t spread = 2;
    };
    const Case cases[] = {
        {"another front end read it as it is", 1, false, {}, true},
        {"another front end changed other bits", 1, true, {200, 201}, true},
        {"another front end changed the same bits", 1, true, {81, 82}, false},
        {"another front end, changes not known", 1, true, {}, false},
        {"the same front end read it as it is", 0, false, {}, false},
        {"another front end changed other bits after 92 sets", 1, true, {200, 201}, false, 92},
        {"another front end changed other bits read clearly", 1, true, {200, 201}, false, 1, 0.5f},
        {"another front end changed bits far apart", 1, true, {200, 701}, false, 1, 0.1f, 501},
    };
    for (const Case& c : cases) {
        RivalCheck check(static_cast<uint64_t>(16 * bit), bit);
        DeliveredFrame g = f;
        g.repaired = c.repaired;
        g.repair_changes = c.changes;
        g.repair_tries = c.repaired ? c.tries : 0;
        g.repair_doubt = c.doubt;
        g.repair_spread = c.spread;
        g.decoder = 3;
        check.heard(f, 0);
        check.heard(g, c.front_end);
        EXPECT_EQ(check.independent(f, 0, true), c.independent) << c.what;
    }
    DeliveredFrame unknown = f;
    unknown.repair_changes.clear();
    RivalCheck check(static_cast<uint64_t>(16 * bit), bit);
    DeliveredFrame plain = f;
    plain.repaired = false;
    check.heard(plain, 1);
    EXPECT_FALSE(check.independent(unknown, 0, true)) << "its own changes not known";
}

// Where a repair's changes lie far apart, decoders of other filters that
// read every changed bit as the repair has it vouch that it guessed none:
// each other filter counts once, and only a reading of the frame's length.
TEST(RivalCheck, CountsOtherFiltersThatReadTheChangedBitsAsTheRepairHasThem) {
    const double bit = 40.0;
    DeliveredFrame f = frame_heard("changed far apart", bit, true);
    f.repair_changes = {80, 81, 200, 201};
    std::vector<uint8_t> as_repaired = f.bytes;
    as_repaired.insert(as_repaired.end(), {0x12, 0x34});
    std::vector<uint8_t> as_sent = as_repaired;  // the repair changed byte 25's bit 0
    as_sent[25] ^= 0x01;
    std::vector<uint8_t> elsewhere = as_repaired;  // other damage than the repair's
    elsewhere[20] ^= 0x80;
    std::vector<uint8_t> longer = as_repaired;
    longer.push_back(0x7e);
    // Front ends 0 and 1 share a filter; 2, 3 and 4 have one each.
    auto check_with =
        [&](std::initializer_list<std::pair<size_t, const std::vector<uint8_t>*>> rs) {
            RivalCheck check(static_cast<uint64_t>(16 * bit), bit);
            check.filters({0, 0, 1, 2, 3});
            uint32_t decoder = 0;
            for (const auto& [front_end, bytes] : rs)
                check.read(FrameReading{f.opened, f.at, front_end, decoder++, *bytes});
            return check.agreeing(f, 0);
        };
    EXPECT_EQ(check_with({{2, &as_repaired}, {3, &elsewhere}}), 2u);
    EXPECT_EQ(check_with({{1, &as_repaired}, {2, &as_repaired}}), 1u) << "its own filter";
    EXPECT_EQ(check_with({{2, &as_repaired}, {2, &elsewhere}}), 1u) << "one filter, once";
    EXPECT_EQ(check_with({{2, &as_repaired}, {3, &as_sent}, {4, &longer}}), 1u);
    f.repair_changes.clear();
    EXPECT_EQ(check_with({{2, &as_repaired}, {3, &as_repaired}}), 0u) << "changes not known";
}

TEST(RivalCheck, CountsTheDecodersThatClosedAFrameOnItsFlagsOrReadOnThroughTheClosingOne) {
    const double bit = 40.0;
    RivalCheck check(640, bit);
    DeliveredFrame f;
    f.bytes.assign(45, 0x41);
    f.repaired = true;
    f.opened = 100000;
    f.at = 100000 + 390 * 40;
    auto at_bits = [&](double bits) { return static_cast<uint64_t>(100000.0 + bits * bit); };
    const struct {
        const char* what;
        double opened, closed;  // bits after f's opening flag
        size_t closed_with, read_past;
        bool repairs = true;  // maximum effort's far slices miss real flags in noise
    } cases[] = {
        {"the same flags, two bits later", 2, 392, 1, 0},
        {"a flag earlier and the next tail flag", -8, 398, 1, 0},
        {"read on to the frame's real end", 0, 1766, 0, 1},
        {"read on to the frame's real end, not repairing", 0, 1766, 0, 0, false},
        {"the same flags, not repairing", 2, 392, 0, 0, false},
        {"opened by the flag that closed f", 390, 1766, 0, 0},
        {"an earlier frame", -400, -8, 0, 0},
    };
    for (const auto& c : cases) {
        check.closed(FrameSpan{at_bits(c.opened), at_bits(c.closed), 0, {}, 0, c.repairs});
        EXPECT_EQ(check.closed_with(f), c.closed_with) << c.what;
        EXPECT_EQ(check.read_past(f), c.read_past) << c.what;
        check = RivalCheck(640, bit);
    }
}

// A plain frame of the damage sweep (24 flags, the frame, 4 flags at 48000 Hz)
// hit by a noise burst in the receiver's band as strong as the signal, where
// some decoder's repair turns it into a wrong frame that passes the FCS.
struct DamagedFrame {
    const char* what;
    size_t info;          // bytes of printable info after the UI header
    bool maximum;         // effort
    double burst_ms;      // burst length
    int64_t burst_start;  // input samples after the frame's first bit
    uint32_t seed;        // of the burst's noise
    bool shortened;       // the wrong repair is shorter than the frame sent
};

std::vector<uint8_t> sweep_frame(size_t info) {
    auto f = test::ui_frame("", "APRS", "N0CALL");
    std::mt19937 rng(static_cast<uint32_t>(info));
    for (size_t k = 0; k < info; ++k)
        f.push_back(static_cast<uint8_t>(' ' + rng() % 95));
    return f;
}

std::vector<float> damaged_audio(const DamagedFrame& c, const std::vector<uint8_t>& frame) {
    const double amplitude = 0.5;
    const auto bits = test::concat({test::flag_bits(24), frame_bits(frame), test::flag_bits(4)});
    std::vector<float> audio(kRate / 20, 0.0f);
    const auto burst = modulate(nrzi(bits), vhf1200(), kRate, amplitude);
    audio.insert(audio.end(), burst.begin(), burst.end());
    audio.insert(audio.end(), kRate / 4, 0.0f);
    // White noise through a 900-2700 Hz band-pass, scaled to the signal's RMS.
    auto band = design_lowpass(255, 2700.0 / kRate);
    const auto low = design_lowpass(255, 900.0 / kRate);
    for (size_t i = 0; i < band.size(); ++i)
        band[i] -= low[i];
    const auto len = static_cast<size_t>(c.burst_ms * kRate / 1000.0);
    std::mt19937 rng(c.seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::vector<float> raw(len + band.size());
    for (float& x : raw)
        x = white(rng);
    std::vector<float> noise(len);
    double power = 0;
    for (size_t i = 0; i < len; ++i) {
        noise[i] = dot(band.data(), &raw[i], band.size());
        power += static_cast<double>(noise[i]) * noise[i];
    }
    const double scale = amplitude / std::sqrt(2.0) / std::sqrt(power / static_cast<double>(len));
    const auto start = static_cast<size_t>(kRate / 20 + 24 * 8 * 40 + c.burst_start);
    for (size_t i = 0; i < len; ++i)
        audio[start + i] += static_cast<float>(noise[i] * scale);
    return audio;
}

// A clean frame with a 6 ms noise burst in it: the repair that finds the
// frame as sent inverts levels read clearly, or only after more candidates
// than the bound, but every doubtful level and every bit it changed lie
// within the 16 bits the FCS tells apart, and both efforts deliver it.
TEST(Receiver, ARepairOfDamageTheFcsCoversStandsPastTheBound) {
    const DamagedFrame cases[] = {
        {"6 ms burst at bit 107", 60, false, 6.0, 4311, 2, false},
        {"6 ms burst at bit 338", 60, false, 6.0, 13555, 5, false},
        {"6 ms burst at bit 569", 60, false, 6.0, 22799, 2, false},
    };
    for (const auto& c : cases) {
        const auto frame = sweep_frame(c.info);
        const auto audio = damaged_audio(c, frame);
        for (bool maximum : {false, true}) {
            Receiver rx(modem_config("vhf1200", maximum), kRate);
            const auto got = test::decode_audio(rx, audio);
            ASSERT_EQ(got.size(), 1u) << c.what << ", maximum " << maximum;
            EXPECT_EQ(got[0].bytes, frame) << c.what << ", maximum " << maximum;
            EXPECT_TRUE(got[0].repaired) << c.what << ", maximum " << maximum;
        }
    }
}

TEST(Receiver, BurstDamagedFramesThatRepairMisreadsNeverComeOutWrong) {
    const DamagedFrame cases[] = {
        // A noise flag inside the burst closes the frame early for two
        // decoders; one repairs the first 45 bytes into a frame that passes
        // the FCS, by inverting two weak bits far from the burst.
        {"200 bytes of info, 12 ms burst at bit 375", 200, false, 12.0, 14984, 768719, true},
        // The burst covers the FCS; one decoder inverts a bit there and a
        // fairly sure one 146 bits before it.
        {"80 bytes of info, 12 ms burst at bit 771", 80, true, 12.0, 30824, 1552700, false},
    };
    for (const auto& c : cases) {
        const auto frame = sweep_frame(c.info);
        const auto audio = damaged_audio(c, frame);
        const auto config = test::first_order_clock(modem_config("vhf1200", c.maximum));
        // The decoders on their own do misread it when they invert levels
        // far apart; otherwise this case no longer tests the guards and
        // wants replacing.
        auto far = config;
        far.repair_far = true;
        bool misread = false;
        for (const auto& fp : far.front_ends) {
            FrontEnd fe = build_front_end(fp, far.profile, far, kRate);
            std::vector<DeliveredFrame> out;
            feed_block(fe, audio.data(), audio.size(), out);
            for (const auto& f : out) {
                if (f.repaired && f.bytes != frame &&
                    (f.bytes.size() < frame.size()) == c.shortened)
                    misread = true;
            }
        }
        EXPECT_TRUE(misread) << c.what;
        Receiver rx(config, kRate);
        for (const auto& f : test::decode_audio(rx, audio))
            EXPECT_TRUE(f.bytes == frame) << c.what << ": a wrong frame of " << f.bytes.size()
                                          << " bytes" << (f.repaired ? ", repaired" : "");
    }
}

// Recordings of another station's generator, and bursts of our own in noise
// (kept here), on which a decoder once delivered a frame that was never sent
// (the FCS passed by chance, after a repair or without one): at either
// effort, no frame or the frame as sent, and at maximum effort every frame
// normal effort gives (it runs normal effort whole beside its own front
// ends, whose stricter rules judge only what they find), and the frame sent
// where a recording is kept for it. Where the decimation's phase and the
// blocks fall decides what the decoders read, so each recording is read from
// four start offsets, one for each phase at 44.1 kHz, each in blocks of
// 20 ms.
TEST(Receiver, RecordingsThatOnceGaveAWrongFrameGiveNoneAndMaximumEffortAllNormalGives) {
    const std::filesystem::path dir = AFSK_REPAIR_FIXTURES;
    const bool others = !dir.empty() && std::filesystem::exists(dir / "README.md");
    auto check = [](const std::filesystem::path& from, const test::RepairRecording& rec) {
        auto wav = corvane::read_wav_file((from / rec.file).string());
        ASSERT_TRUE(wav.ok()) << rec.file;
        for (size_t offset : {0, 49, 98, 147}) {
            const auto normal =
                test::read_recording(rec, wav->samples, wav->rate, false, offset, wav->rate / 50);
            const auto maximum =
                test::read_recording(rec, wav->samples, wav->rate, true, offset, wav->rate / 50);
            for (const auto& f : normal) {
                EXPECT_TRUE(std::find(maximum.begin(), maximum.end(), f) != maximum.end())
                    << rec.file << " from sample " << offset
                    << ": maximum effort missed a frame normal effort read";
            }
            if (rec.read) {
                EXPECT_TRUE(std::find(maximum.begin(), maximum.end(), rec.sent.front()) !=
                            maximum.end())
                    << rec.file << " from sample " << offset << ": the frame sent was not read";
            }
        }
    };
    if (others) {
        for (const auto& rec : test::repair_recordings())
            check(dir, rec);
    }
    for (const auto& rec : test::own_recordings())
        check(AFSK_TEST_RECORDINGS, rec);
    if (!others) CORVANE_SKIP_OR_FAIL_UNDER_CI("no recordings at '" + dir.string() + "'");
}

// Twenty random frames sent again and again in white noise: at normal
// effort the sum of the decoders' readings, read a byte within its flags,
// once repaired two levels side by side into a frame never sent, within the
// count, after some 150 s of this sound.
TEST(Receiver, RandomFramesSentOverAndOverInNoiseGiveNoWrongFrame) {
    std::mt19937 rng(12);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 20; ++i)
        frames.push_back(test::make_frame(rng, 2, 20 + rng() % 120));
    Receiver rx(modem_config("vhf1200", false), kRate);
    std::normal_distribution<float> noise(0.0f, 0.55f);
    size_t good = 0;
    for (size_t heard = 0; heard < 170 * size_t{kRate};) {
        auto audio = test::make_audio(frames, rx.profile(), kRate, 0, 1, 0.05);
        for (float& x : audio)
            x += noise(rng);
        for (const auto& f : test::decode_audio(rx, audio)) {
            const bool sent = std::find(frames.begin(), frames.end(), f.bytes) != frames.end();
            EXPECT_TRUE(sent) << "a frame of " << f.bytes.size() << " bytes that was not sent, "
                              << (f.repaired ? "repaired" : "plain") << ", after " << heard / kRate
                              << " s";
            good += sent ? 1 : 0;
        }
        heard += audio.size();
    }
    EXPECT_GT(good, 0u) << "too much noise to tell";
}

// The frames in seeded white noise some dB above the signal, then silence.
std::vector<float> weak_audio(const std::vector<std::vector<uint8_t>>& frames, float db = 4.0f) {
    auto audio = test::make_audio(frames, vhf1200(), kRate);
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f,
                                          0.5f / std::sqrt(2.0f) * std::pow(10.0f, db / 20.0f));
    for (float& x : audio)
        x += noise(rng);
    audio.resize(audio.size() + kRate / 2, 0.0f);
    return audio;
}

// Frames the receiver delivers of those sent, and how many of them it
// repaired; any other frame fails the test.
struct Sent {
    size_t good = 0;
    size_t repaired = 0;
};
Sent sent_frames(Receiver& rx, const std::vector<float>& audio,
                 const std::vector<std::vector<uint8_t>>& frames) {
    Sent n;
    for (const auto& f : test::decode_audio(rx, audio)) {
        const bool sent = std::find(frames.begin(), frames.end(), f.bytes) != frames.end();
        EXPECT_TRUE(sent) << "a frame of " << f.bytes.size() << " bytes that was not sent";
        n.good += sent ? 1 : 0;
        n.repaired += sent && f.repaired ? 1 : 0;
    }
    return n;
}

// Weak frames in white noise: normal effort, which also decodes the sum of
// its decoders' readings, delivers more of them than its decoders alone, and
// nothing but frames that were sent.
// Weak frames in white noise: at normal effort a repair whose inverted
// levels lie far apart stands within the bound on the candidates, as its few
// decoders seldom check many; it delivers more of the frames sent and
// nothing else.
TEST(Receiver, NormalEffortTakesRepairsOfWeakLevelsFarApartWithinTheBound) {
    const auto frames = test::make_frames(40, 5, 60);
    const auto audio = weak_audio(frames);
    auto count = [&](bool far_alone) {
        auto config = modem_config("vhf1200", false);
        if (!far_alone) config.repair_far_alone = false;
        Receiver rx(config, kRate);
        return sent_frames(rx, audio, frames).good;
    };
    const size_t close = count(false);
    EXPECT_LT(close, frames.size()) << "too little noise to tell";
    EXPECT_GT(count(true), close);
}

TEST(Receiver, SummedReadingsDecodeWeakFramesTheDecodersMissAlone) {
    const auto frames = test::make_frames(40, 5, 60);
    const auto audio = weak_audio(frames);
    auto config_for = [](bool combine) {
        auto config = test::first_order_clock(modem_config("vhf1200", false));
        EXPECT_TRUE(config.combine_readings);
        config.combine_readings = combine;
        return config;
    };
    auto count = [&](bool combine, const std::vector<float>& sound) {
        Receiver rx(config_for(combine), kRate);
        return sent_frames(rx, sound, frames).good;
    };
    // Where the decoders alone read fewer than half the frames. A sum's
    // repairs with levels far apart do not stand alone, so it gains a few
    // frames in each set: four sets tell.
    size_t alone = 0, summed = 0, sent = 0;
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        const auto set = test::make_frames(40, seed, 60);
        const auto weaker = weak_audio(set, 4.8f);
        for (bool combine : {false, true}) {
            Receiver rx(config_for(combine), kRate);
            (combine ? summed : alone) += sent_frames(rx, weaker, set).good;
        }
        sent += set.size();
    }
    EXPECT_LT(alone, sent / 2) << "too little noise to tell";
    EXPECT_GT(summed, alone);

    // Frames found in summed readings wait for every decoder and may come a
    // block after the decoders' own copies: long blocks must neither repeat
    // them nor keep a decoder's repair from meeting the sum.
    auto decoded = [&](size_t block) {
        Receiver rx(config_for(true), kRate);
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < audio.size(); i += block) {
            auto r = rx.process_block(
                std::span<const float>(audio).subspan(i, std::min(block, audio.size() - i)));
            for (auto& f : r.frames)
                out.push_back(std::move(f.bytes));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto short_blocks = decoded(256);
    EXPECT_EQ(short_blocks.size(), count(true, audio));
    EXPECT_EQ(decoded(kRate), short_blocks);
}

// Noise that spoils the last flag before a frame, or its closing flag, makes
// every decoder read that flag as a byte of the frame. Both efforts decode
// such a frame a byte within its flags.
TEST(Receiver, ReadsAFrameBesideASpoiltFlag) {
    const auto frame = test::ui_frame(",a frame beside a spoilt flag, as noise leaves it");
    auto spoilt = test::flag_bits(1);
    spoilt[3] ^= 1;
    const struct {
        const char* what;
        std::vector<uint8_t> bits;
    } cases[] = {
        {"the last flag before it",
         test::concat({test::flag_bits(12), spoilt, frame_bits(frame), test::flag_bits(3)})},
        {"its closing flag",
         test::concat({test::flag_bits(12), frame_bits(frame), spoilt, test::flag_bits(3)})},
    };
    for (const auto& c : cases) {
        auto audio = silence(0.1);
        const auto sound = modulate(nrzi(c.bits), vhf1200(), kRate, 0.5);
        audio.insert(audio.end(), sound.begin(), sound.end());
        const auto after = silence(0.3);
        audio.insert(audio.end(), after.begin(), after.end());
        for (bool maximum : {false, true})
            for (bool realign : {true, false}) {
                auto config = modem_config("vhf1200", maximum);
                EXPECT_TRUE(config.realign_flags);
                config.realign_flags = realign;
                for (auto& a : config.alongside)
                    a.realign_flags = realign;
                Receiver rx(config, kRate);
                std::vector<std::vector<uint8_t>> got;
                for (size_t i = 0; i < audio.size(); i += 960) {
                    auto r = rx.process_block(std::span<const float>(audio).subspan(
                        i, std::min<size_t>(960, audio.size() - i)));
                    for (auto& f : r.frames)
                        got.push_back(std::move(f.bytes));
                }
                if (!realign) {
                    EXPECT_TRUE(got.empty()) << c.what << " maximum " << maximum;
                    continue;
                }
                ASSERT_EQ(got.size(), 1u) << c.what << " maximum " << maximum;
                EXPECT_EQ(got[0], frame) << c.what << " maximum " << maximum;
            }
    }
    // 300 baud's decoders are left as they are.
    EXPECT_FALSE(modem_config("hf300", false).realign_flags);
    EXPECT_FALSE(modem_config("hf300", true).realign_flags);
}

// 300-baud text frames in seeded white noise at the cliff, one burst each:
// normal effort's slicer at zero misreads fewer levels than one midway
// between the tracked peaks.
TEST(Receiver, At300BaudTheSlicerAtZeroReadsMoreWeakFrames) {
    auto frames = test::make_frames(40, 9, 60);
    for (auto& f : frames) {
        size_t i = 7;
        while ((f[i - 1] & 1) == 0)
            i += 7;
        for (i += 2; i < f.size(); ++i)
            f[i] = static_cast<uint8_t>(0x20 + f[i] % 95);
    }
    auto audio = test::make_audio(frames, hf300(), kRate, 0, 1);
    std::mt19937 rng(4);
    // 11 dB below the signal over the full band.
    std::normal_distribution<float> noise(0.0f, 0.5f / std::sqrt(2.0f) * std::pow(10.0f, 0.55f));
    for (float& x : audio)
        x += noise(rng);
    audio.resize(audio.size() + kRate / 2, 0.0f);
    auto decode = [&](bool far, bool zero) {
        auto config = modem_config("hf300", false);
        EXPECT_TRUE(config.repair_far);
        config.repair_far = far;
        for (auto& fe : config.front_ends) {
            EXPECT_TRUE(fe.zero_threshold);
            fe.zero_threshold = zero;
        }
        Receiver rx(config, kRate);
        return sent_frames(rx, audio, frames);
    };
    const Sent won = decode(true, true);
    EXPECT_LT(won.good, frames.size()) << "too little noise to tell";
    EXPECT_GT(won.good, decode(true, false).good);
}

// A frame no station sends as it reads (without AX.25 addresses, or with a
// protocol byte AX.25 does not assign) that passes its FCS needs a second
// decoder at either effort at 1200 baud (noise passes the FCS now and then),
// and an APRS frame with binary text waits for the decoders that read on
// through its closing flag; one a station sent is heard by many and still
// comes through.
TEST(Receiver, AFrameNoStationSendsAsItReadsIsDeliveredWhenAStationSentIt) {
    std::vector<uint8_t> no_addresses(40);
    for (size_t i = 0; i < no_addresses.size(); ++i)
        no_addresses[i] = static_cast<uint8_t>(i * 37 + 1);
    ASSERT_FALSE(ax25_address_ok(no_addresses.data(), no_addresses.size()));
    auto unassigned = test::ui_frame("a protocol byte AX.25 does not assign");
    unassigned[15] = 0xFC;
    ASSERT_TRUE(ax25_address_ok(unassigned.data(), unassigned.size()));
    ASSERT_FALSE(ax25_sendable(unassigned.data(), unassigned.size()));
    const auto binary = test::ui_frame("caf\xC3\xA9 au lait");
    ASSERT_EQ(ax25_info_kind(binary.data(), binary.size()), InfoKind::binary);
    for (const auto& odd : {no_addresses, unassigned, binary}) {
        for (bool maximum : {false, true}) {
            EXPECT_EQ(modem_config("vhf1200", maximum).odd_frame_votes, 2u);
            Rx rx(maximum);
            rx.play(burst({odd}));
            rx.play(silence(0.5));
            ASSERT_EQ(rx.frames.size(), 1u) << "maximum " << maximum;
            EXPECT_EQ(rx.frames[0].bytes, odd);
        }
    }
}

// A level misread inside a frame can make a flag for the decoders that
// misread it, and what came before can pass its FCS by chance as a shorter
// frame (built to, here), binary where its text was cut. Such an unrepaired
// binary APRS frame waits for the decoders that read on through that flag
// and does not come out when they outnumber those that closed it there.
TEST(Receiver, AnUnrepairedBinaryFrameClosedOnANoiseFlagWaitsForTheDecodersThatReadOn) {
    const auto shorter = test::ui_frame("cut \x80 short");
    ASSERT_EQ(ax25_info_kind(shorter.data(), shorter.size()), InfoKind::binary);
    // The rest of the frame sent, broken beyond repair further on.
    auto rest = frame_bits(test::ui_frame("the rest of a frame that noise broke further on"));
    for (size_t i : {rest.size() - 3, rest.size() - 40, rest.size() - 100})
        rest[i] ^= 1;
    // A flag but for one level, sent as a blend of both tones: about half
    // the decoders read a flag there.
    auto spoilt = test::flag_bits(1);
    spoilt[3] ^= 1;
    spoilt[4] ^= 1;
    const auto head = test::concat({test::flag_bits(10), frame_bits(shorter)});
    const auto levels = nrzi(test::concat({head, spoilt, rest, test::flag_bits(3)}));
    const auto audio = test::with_blended_level(levels, head.size() + 3, 0.5f, kRate);
    // Some of maximum effort's decoders do close the shorter frame there
    // (normal effort's only in the sum of their readings); otherwise this
    // case no longer tests the rule and wants replacing.
    const auto config = modem_config("vhf1200", true);
    size_t closed = 0;
    for (const auto& fp : config.front_ends) {
        FrontEnd fe = build_front_end(fp, config.profile, config, kRate);
        std::vector<DeliveredFrame> out;
        feed_block(fe, audio.data(), audio.size(), out);
        for (const auto& f : out)
            closed += f.bytes == shorter ? 1 : 0;
    }
    EXPECT_GT(closed, 0u);
    for (bool maximum : {false, true}) {
        Rx r(maximum);
        r.play(silence(0.1));
        r.play(audio);
        r.play(silence(0.3));
        EXPECT_TRUE(r.frames.empty()) << "maximum " << maximum;
    }
}

TEST(Receiver, RepairedFramesAreDeliveredOnceEveryDecoderHasHeardTheirEnd) {
    // One bit of the frame sent as a blend of both tones that leans to the
    // wrong one: a weak wrong decision for bit repair to mend.
    const auto frame = test::ui_frame("mend me");
    KissParams p;
    p.txdelay = 7;
    const auto bits = burst_bits({frame}, p, vhf1200(), 0);
    const auto audio = test::with_blended_level(nrzi(bits), 10 * 8 + 70, 0.2f, kRate);
    for (bool maximum : {false, true}) {
        Rx r(maximum);
        r.play(silence(0.1));
        r.play(audio);
        r.play(silence(0.2));
        ASSERT_EQ(r.frames.size(), 1u) << maximum;
        EXPECT_EQ(r.frames[0].bytes, frame);
        EXPECT_TRUE(r.frames[0].repaired);
        EXPECT_EQ(r.rx.stats().frames_repaired, 1u);
        EXPECT_EQ(r.rx.stats().frames_decoded, 1u);
    }
}

TEST(Receiver, AHeldRepairedFrameKeepsItsPlaceAtEveryBlockSize) {
    // The first frame of a burst needs repair; the two after it do not.
    const std::vector<std::vector<uint8_t>> sent{
        test::ui_frame("mend me first"), test::ui_frame("then me"), test::ui_frame("me last")};
    KissParams p;
    p.txdelay = 7;
    auto audio =
        test::with_blended_level(nrzi(burst_bits(sent, p, vhf1200(), 0)), 10 * 8 + 70, 0.2f, kRate);
    audio.insert(audio.begin(), kRate / 10, 0.0f);
    audio.resize(audio.size() + kRate / 5, 0.0f);
    for (bool maximum : {false, true}) {
        // Blocks of up to a sound card's 100 ms; within one block the found
        // frames go by front end first.
        for (size_t block : {size_t{1}, size_t{37}, size_t{960}, size_t{4800}}) {
            if (maximum && block == 1) continue;  // slow and adds nothing over 37
            Receiver rx(modem_config("vhf1200", maximum), kRate);
            std::vector<ReceivedFrame> got;
            for (size_t i = 0; i < audio.size(); i += block) {
                auto r = rx.process_block(
                    std::span<const float>(audio).subspan(i, std::min(block, audio.size() - i)));
                EXPECT_EQ(r.kiss.size(), r.frames.size());
                for (auto& f : r.frames)
                    got.push_back(std::move(f));
            }
            ASSERT_EQ(got.size(), 3u) << maximum << " " << block;
            for (size_t i = 0; i < 3; ++i)
                EXPECT_EQ(got[i].bytes, sent[i]) << maximum << " " << block << " " << i;
            EXPECT_TRUE(got[0].repaired) << maximum << " " << block;
            EXPECT_EQ(rx.stats().frames_decoded, 3u) << maximum << " " << block;
            EXPECT_EQ(rx.stats().frames_repaired, 1u) << maximum << " " << block;
        }
    }
}

TEST(Receiver, AFrameReadPlainAndRepairedInALongFx25BlockComesOutOnce) {
    // The long frame makes every block of the burst RS(255,239), so the short
    // frame closes 1.5 s before its block ends. One of its bits is sent as an
    // even blend of both tones: some decoders read it right and pass the FCS
    // at once, others repair it, and a repaired frame waits for the end of
    // the block it lies in.
    const std::vector<std::vector<uint8_t>> sent{test::ui_frame("mend me"), sweep_frame(200)};
    KissParams p;
    p.txdelay = 7;
    const auto bits = burst_bits(sent, p, vhf1200(), 16);
    const uint64_t tag = fx25_codes()[0].tag;
    ASSERT_EQ(choose_fx25_code(sent[1].size() + 20, 16)->tag, tag);
    size_t at = 0;
    while (at + 64 <= bits.size()) {
        bool match = true;
        for (size_t b = 0; b < 64 && match; ++b)
            match = bits[at + b] == ((tag >> b) & 1);
        if (match) break;
        ++at;
    }
    ASSERT_LT(at + 64, bits.size());
    const size_t bad = at + 64 + 8 + 70;  // after the tag and the block's opening flag
    auto audio = test::with_blended_level(nrzi(bits), bad, 0.5f, kRate);
    audio.insert(audio.begin(), kRate / 10, 0.0f);
    audio.resize(audio.size() + kRate / 5, 0.0f);
    for (bool maximum : {false, true}) {
        const auto config = modem_config("vhf1200", maximum);
        // Otherwise this case no longer shows what it is for.
        size_t plain = 0, repaired = 0;
        for (const auto& fp : config.front_ends) {
            FrontEnd fe = build_front_end(fp, config.profile, config, kRate);
            std::vector<DeliveredFrame> out;
            feed_block(fe, audio.data(), audio.size(), out);
            for (const auto& f : out) {
                if (f.fx25 == nullptr && f.bytes == sent[0]) ++(f.repaired ? repaired : plain);
            }
        }
        EXPECT_GT(plain, 0u) << maximum;
        EXPECT_GT(repaired, 0u) << maximum;
        Rx r(maximum);
        r.play(audio);
        ASSERT_EQ(r.frames.size(), 2u) << maximum;
        EXPECT_EQ(r.frames[0].bytes, sent[0]) << maximum;
        EXPECT_EQ(r.frames[1].bytes, sent[1]) << maximum;
        EXPECT_EQ(r.rx.stats().frames_decoded, 2u) << maximum;
    }
}

TEST(Receiver, DedupSpan) {
    const Receiver rx(modem_config("vhf1200", false), kRate);
    EXPECT_EQ(rx.dedup_span(), 48000 * 2040 / 1200 + 24000);
}

}  // namespace
}  // namespace afsk
