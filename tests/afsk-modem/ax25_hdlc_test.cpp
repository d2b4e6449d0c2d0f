// AX.25 checks and the HDLC decoder driven with synthetic bit streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "afsk/ax25.hpp"
#include "support.hpp"

namespace afsk {
namespace {

using test::address;
using test::concat;
using test::flag_bits;

// Bit-by-bit CRC exactly as the AX.25 FCS is defined, as an independent reference.
uint16_t reference_fcs(const std::vector<uint8_t>& bytes) {
    uint16_t r = 0xFFFF;
    for (uint8_t byte : bytes) {
        for (int i = 0; i < 8; ++i) {
            const bool bit = (byte >> i) & 1;
            const bool low = r & 1;
            r >>= 1;
            if (bit != low) r ^= 0x8408;
        }
    }
    return static_cast<uint16_t>(~r);
}

std::vector<uint8_t> with_fcs(std::vector<uint8_t> f) {
    const uint16_t fcs = ax25_fcs(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(fcs & 0xFF));
    f.push_back(static_cast<uint8_t>(fcs >> 8));
    return f;
}

TEST(Ax25Fcs, MatchesTheStandardCheckValueAndTheBitwiseDefinition) {
    const char* check = "123456789";
    EXPECT_EQ(ax25_fcs(reinterpret_cast<const uint8_t*>(check), 9), 0x906E);
    std::mt19937 rng(5);
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> v(rng() % 300);
        for (auto& b : v)
            b = static_cast<uint8_t>(rng());
        EXPECT_EQ(ax25_fcs(v.data(), v.size()), reference_fcs(v));
        auto f = with_fcs(v);
        EXPECT_TRUE(ax25_fcs_ok(f.data(), f.size()));
        f[rng() % f.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        EXPECT_FALSE(ax25_fcs_ok(f.data(), f.size()));
    }
}

TEST(Ax25Address, AcceptsAndRejectsAddressFields) {
    auto two = concat({address("APRS", 0, false), address("N0CALL", 1, true), {0x03, 0xF0}});
    EXPECT_TRUE(ax25_address_ok(two.data(), two.size()));
    auto digis = concat({address("APRS", 0, false),
                         address("N0CALL", 1, false),
                         address("WIDE1", 1, false),
                         address("WIDE2", 2, true),
                         {0x03}});
    EXPECT_TRUE(ax25_address_ok(digis.data(), digis.size()));

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    auto lower = two;
    lower[8] = 'a' << 1;
    auto odd = two;
    odd[2] |= 1;
    const Case rejected[] = {
        {"lower-case letter", lower},
        {"bit 0 set in a call-sign byte", odd},
        {"all-space call sign",
         concat({address("APRS", 0, false), address("", 1, true), {0x03, 0xF0}})},
        {"single address", concat({address("APRS", 0, true), {0x03, 0xF0, 1, 2, 3, 4, 5, 6, 7}})},
        {"field ends at the last byte",
         concat({address("APRS", 0, false), address("N0CALL", 0, false), address("X1", 0, true)})},
        {"no end bit", concat({address("APRS", 0, false), address("N0CALL", 0, false), {3}})},
        {"too short", concat({address("APRS", 0, false), address("N0", 0, true)})},
    };
    for (const auto& c : rejected) {
        EXPECT_FALSE(ax25_address_ok(c.bytes.data(), c.bytes.size())) << c.what;
    }
    // Ten addresses are the most; an eleventh is refused.
    std::vector<uint8_t> ten, eleven;
    for (int i = 0; i < 10; ++i) {
        auto a = address("AB" + std::to_string(i), 0, i == 9);
        ten.insert(ten.end(), a.begin(), a.end());
        auto b = address("AB" + std::to_string(i), 0, false);
        eleven.insert(eleven.end(), b.begin(), b.end());
    }
    ten.push_back(3);
    auto last = address("ZZ", 0, true);
    eleven.insert(eleven.end(), last.begin(), last.end());
    eleven.push_back(3);
    EXPECT_TRUE(ax25_address_ok(ten.data(), ten.size()));
    EXPECT_FALSE(ax25_address_ok(eleven.data(), eleven.size()));
}

TEST(Ax25Plausible, TakesFramesStationsSendAndRefusesOddOnes) {
    const auto head = concat({address("APRS", 0, false), address("N0CALL", 1, true)});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool plausible;
    };
    auto inner_space = head;
    inner_space[8] = ' ' << 1;  // "N CALL"
    auto leading_space = head;
    leading_space[7] = ' ' << 1;
    const Case cases[] = {
        {"UI frame with protocol and text", concat({head, {0x03, 0xF0, 'h', 'i'}}), true},
        {"UI frame with the poll bit, no text", concat({head, {0x13, 0xF0}}), true},
        {"I frame", concat({head, {0x10, 0xF0, 1}}), true},
        {"RR", concat({head, {0x41}}), true},
        {"SABM", concat({head, {0x3F}}), true},
        {"UA", concat({head, {0x73}}), true},
        {"TEST with data", concat({head, {0xE3, 9, 9}}), true},
        {"with digipeaters",
         concat({address("APRS", 0, false),
                 address("N0CALL", 0, false),
                 address("WIDE2", 2, true),
                 {0x03, 0xF0}}),
         true},
        {"UI frame without a protocol byte", concat({head, {0x03}}), false},
        {"RR carrying data", concat({head, {0x41, 1}}), false},
        {"UA carrying data", concat({head, {0x63, 1}}), false},
        {"undefined control field", concat({head, {0x07, 0xF0}}), false},
        {"space inside a call sign", concat({inner_space, {0x03, 0xF0}}), false},
        {"call sign starting with a space", concat({leading_space, {0x03, 0xF0}}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ax25_plausible(c.bytes.data(), c.bytes.size()), c.plausible) << c.what;
    auto lower = concat({head, {0x03, 0xF0}});
    lower[2] = 'r' << 1;
    EXPECT_FALSE(ax25_plausible(lower.data(), lower.size()));
}

class HdlcTest : public ::testing::Test {
  protected:
    ModemConfig config;
    Decoder d{config};
    test::BitFeeder feeder;
    std::vector<DeliveredFrame> out;

    void send(const std::vector<uint8_t>& payload, int head = 4, int tail = 2, float c = 1.0f) {
        feeder.feed(d, concat({flag_bits(head), frame_bits(payload), flag_bits(tail)}), out, c);
    }
};

TEST_F(HdlcTest, DeliversFramesOfEighteenBytesOrMoreWithTheirFcsRemoved) {
    std::vector<uint8_t> sixteen(16, 0x41);
    send(sixteen);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, sixteen);
    EXPECT_FALSE(out[0].repaired);
    std::vector<uint8_t> fifteen(15, 0x41);
    send(fifteen);
    EXPECT_EQ(out.size(), 1u) << "17 bytes with FCS are ignored";
}

TEST_F(HdlcTest, FramesUpTo512BytesAreCheckedAndLongerOnesGivenUp) {
    std::vector<uint8_t> longest(510);
    for (size_t i = 0; i < longest.size(); ++i)
        longest[i] = static_cast<uint8_t>(i * 7);
    send(longest);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, longest);
    longest.push_back(1);
    send(longest);
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(HdlcTest, StuffingFlagsAbortsAndCarrier) {
    // Payload full of 0xFF and 0x7E needs stuffing on the way and must come back whole.
    std::vector<uint8_t> ones(20, 0xFF);
    ones[3] = 0x7E;
    ones[10] = 0x7C;
    send(ones);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, ones);

    Decoder fresh(config);
    test::BitFeeder f2;
    f2.feed(fresh, flag_bits(3), out);
    EXPECT_FALSE(fresh.carrier) << "three flags in a row";
    EXPECT_EQ(fresh.activity, 0u);
    f2.feed(fresh, flag_bits(1), out);
    EXPECT_TRUE(fresh.carrier);
    EXPECT_EQ(fresh.activity, 1u);
    f2.feed(fresh, flag_bits(2), out);
    EXPECT_EQ(fresh.activity, 3u);
    f2.feed(fresh, {1, 1, 1, 1, 1, 1, 1}, out);  // seven ones abort
    EXPECT_FALSE(fresh.carrier);
    EXPECT_FALSE(fresh.in_frame);
    EXPECT_EQ(fresh.flags_in_row, 0u);
}

TEST(Ax25RepairOk, ARepairedFrameMustLookLikeWhatAStationSends) {
    const auto dest = address("APZLAD", 0, false);
    const auto src = address("VE3AAA", 1, false);
    const auto src_last = address("VE3AAA", 1, true);
    auto with_h = [](std::vector<uint8_t> a) {
        a[6] |= 0x80;
        return a;
    };
    auto ssid_byte = [](std::vector<uint8_t> a, uint8_t clear) {
        a[6] &= static_cast<uint8_t>(~clear);
        return a;
    };
    const std::vector<uint8_t> ui{0x03, 0xF0, '>', 'x'};
    // ok: what a repaired frame must be; sendable: what a frame that passed
    // its FCS unrepaired must be to stand on a single decoder.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        bool sendable;
    };
    const Case cases[] = {
        {"APRS status", concat({dest, src_last, ui}), true, true},
        {"repeated by the first digipeater",
         concat({dest, src, with_h(address("DIGI", 0, false)), address("WIDE2", 1, true), ui}),
         true, true},
        {"I frame carrying IP", concat({dest, src_last, {0x10, 0xCC, 1}}), true, true},
        {"layer 3 protocol by its top bits", concat({dest, src_last, {0x03, 0x9F, 1}}), true, true},
        {"RR, no protocol byte", concat({dest, src_last, {0x41}}), true, true},
        {"reserved bits of the source SSID cleared", concat({dest, ssid_byte(src_last, 0x60), ui}),
         false, true},
        {"one reserved bit of the destination SSID cleared",
         concat({ssid_byte(dest, 0x20), src_last, ui}), false, true},
        {"second digipeater repeated, first not",
         concat({dest, src, address("WIDE1", 1, false), with_h(address("WIDE2", 1, true)), ui}),
         false, true},
        {"unassigned protocol byte", concat({dest, src_last, {0x03, 0x00, 'x'}}), false, false},
        {"unassigned protocol byte 0xfc", concat({dest, src_last, {0x03, 0xFC, 'x'}}), false,
         false},
        {"I frame with an unassigned protocol byte", concat({dest, src_last, {0x10, 0xFC, 1}}),
         false, false},
        {"empty source call", concat({dest, address("", 1, true), ui}), false, false},
        {"space inside a call", concat({dest, address("VE3 AA", 1, true), ui}), false, false},
        {"undefined control field", concat({dest, src_last, {0x07, 0xF0, 'x'}}), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ax25_repair_ok(c.bytes.data(), c.bytes.size()), c.ok) << c.what;
        EXPECT_EQ(ax25_sendable(c.bytes.data(), c.bytes.size()), c.sendable) << c.what;
        // A frame that passed its FCS unrepaired is never held to this.
        if (c.ok) {
            EXPECT_TRUE(ax25_address_ok(c.bytes.data(), c.bytes.size())) << c.what;
        }
    }
}

TEST(Ax25InfoKind, TellsTextFromBinaryInAprsFramesOnly) {
    const auto head = concat({address("APZLAD", 0, false), address("VE3AAA", 1, true)});
    auto ui = [&](std::vector<uint8_t> info, uint8_t control = 0x03, uint8_t pid = 0xF0) {
        return concat({head, {control, pid}, std::move(info)});
    };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        InfoKind kind;
    } cases[] = {
        {"position", ui({'!', '4', '9', '0', '3', '.', '5', '0', 'N', '~'}), InfoKind::text},
        {"Mic-E bytes and line ends", ui({'`', 0x1C, 0x1F, 0x7F, '\r', '\n'}), InfoKind::text},
        {"no information", ui({}), InfoKind::text},
        {"poll bit set", ui({'>', 'x'}, 0x13), InfoKind::text},
        {"a control byte", ui({'>', 0x01}), InfoKind::binary},
        {"a byte above ASCII", ui({'>', 0xC3, 0xA9}), InfoKind::binary},
        {"another protocol", ui({0x00, 0xFF}, 0x03, 0xCF), InfoKind::other},
        {"I frame", ui({0x00, 0xFF}, 0x10), InfoKind::other},
        {"no AX.25 addresses", {'>', 0x00, 0xFF}, InfoKind::other},
        {"addresses and a control byte only", concat({head, {0x03}}), InfoKind::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ax25_info_kind(c.bytes.data(), c.bytes.size()), c.kind) << c.what;
}

// What a lucky FCS leaves in an APRS text: a stray byte no text holds, or
// a position that no longer reads as one.
TEST(Ax25InfoKind, FindsStrayBytesAndPositionsThatDoNotRead) {
    const auto head = concat({address("APZLAD", 0, false), address("VE3AAA", 1, true)});
    auto ui = [&](const std::string& info, uint8_t pid = 0xF0) {
        return concat({head, {0x03, pid}, std::vector<uint8_t>(info.begin(), info.end())});
    };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool stray;
        bool position;
    } cases[] = {
        {"position", ui("!1738.82N/11918.44W>comment"), false, true},
        {"position with ambiguity", ui("=1738.  N/11918.  W-"), false, true},
        {"position with timestamp", ui("@092345z1738.82N/11918.44W>"), false, true},
        {"compressed position", ui("!/5L!!<*e7>7P["), false, true},
        {"status", ui(">on the air"), false, true},
        {"'!' among the longitude's digits", ui("!1036.93N/0890!.29W>x"), false, false},
        {"hemisphere changed", ui("!1738.82Q/11918.44W>"), false, false},
        {"position cut short", ui("!1738.82N/119"), false, false},
        {"a control byte opening a position",
         ui("!\x04"
            "738.82N/11918.44W>"),
         true, false},
        {"a stray byte in a position",
         ui("!1738.82N/1\xB4"
            "918.44W>dNVFH"),
         true, false},
        {"a stray byte in a comment", ui(">on the air\xB4 today"), true, true},
        {"UTF-8 in a comment",
         ui(">on the air 20\xC2\xB0"
            "C"),
         false, true},
        {"a control byte", ui(">on the air\x01 today"), true, true},
        {"binary", ui(">\x01\x81\xF7\x02\xFE\x90\xA0"), false, true},
        {"not APRS", ui("!1036.93N/0890!.29W>\xB4", 0xCF), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ax25_stray_bytes(c.bytes.data(), c.bytes.size()), c.stray) << c.what;
        EXPECT_EQ(ax25_position_ok(c.bytes.data(), c.bytes.size()), c.position) << c.what;
    }
}

// APRS software sends its frames with protocol byte 0xF0 only; a frame to
// an APRS destination with another one was misread.
TEST(Ax25AprsProtocol, IsF0ToAnAprsDestination) {
    auto ui = [](const char* to, uint8_t control, uint8_t pid) {
        return concat(
            {address(to, 0, false), address("VE3AAA", 1, true), {control, pid}, {'>', 'h', 'i'}});
    };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
    } cases[] = {
        {"APRS", ui("APZLAD", 0x03, 0xF0), true},
        {"APRS, poll bit set", ui("APZLAD", 0x13, 0xF0), true},
        {"layer 3 protocol byte to an APRS destination", ui("APCCES", 0x03, 0x90), false},
        {"NET/ROM to an APRS destination", ui("APZLAD", 0x03, 0xCF), false},
        {"NET/ROM to another destination", ui("NODES", 0x03, 0xCF), true},
        {"not a UI frame", ui("APZLAD", 0x00, 0xCF), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ax25_aprs_protocol_ok(c.bytes.data(), c.bytes.size()), c.ok) << c.what;
}

TEST_F(HdlcTest, SevenOnesAndAZeroOpenAFrameOnlyRightAfterACarrierEnds) {
    // The flag that lost its first transition; after the FX.25 block case
    // (see the FX.25 tests) the other place it is taken is the abort that
    // ended a carrier.
    const auto frame = test::ui_frame("after the cut flag");
    const std::vector<uint8_t> cut{1, 1, 1, 1, 1, 1, 1, 0};
    const struct {
        const char* what;
        std::vector<uint8_t> before;
        size_t frames;
    } cases[] = {
        {"after a carrier", flag_bits(4), 1},
        {"after a single flag", flag_bits(1), 0},
        {"a second run after the carrier ended", concat({flag_bits(4), {1, 1, 1, 1, 1, 1, 1, 0}}),
         0},
    };
    for (const auto& c : cases) {
        Decoder dec(config);
        test::BitFeeder f;
        std::vector<DeliveredFrame> got;
        f.feed(dec, concat({c.before, cut, frame_bits(frame), flag_bits(2)}), got);
        ASSERT_EQ(got.size(), c.frames) << c.what;
        if (c.frames == 1) {
            EXPECT_EQ(got[0].bytes, frame) << c.what;
        }
    }
}

TEST_F(HdlcTest, RepairsOneWeakInvertedBitButOnlyWithValidAddresses) {
    const auto frame = test::ui_frame("repair me, please");
    // One wrongly sampled line level, the least certain of all.
    const size_t bad = 32 + 60;  // inside the second call sign
    auto levels = nrzi(concat({flag_bits(4), frame_bits(frame), flag_bits(2)}));
    levels[bad] ^= 1;
    for (size_t i = 0; i < levels.size(); ++i) {
        decode_bit(d, levels[i] != 0, i == bad ? 0.05f : 0.9f, out);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].repaired);
    EXPECT_EQ(out[0].bytes, frame);

    // The same with an address field that fails the check: nothing, one failure counted.
    Decoder other(config);
    std::vector<DeliveredFrame> none;
    auto bad_frame = frame;
    bad_frame[1] = 'a' << 1;
    auto levels2 = nrzi(concat({flag_bits(4), frame_bits(bad_frame), flag_bits(2)}));
    levels2[bad] ^= 1;
    for (size_t i = 0; i < levels2.size(); ++i) {
        decode_bit(other, levels2[i] != 0, i == bad ? 0.05f : 0.9f, none);
    }
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(other.fcs_failures, 1u);

    // A correct FCS is delivered without the address check.
    Decoder third(config);
    test::BitFeeder f3;
    f3.feed(third, concat({flag_bits(4), frame_bits(bad_frame), flag_bits(2)}), none);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].bytes, bad_frame);
}

// A candidate's key is the levels it checks against the FCS, not the
// reading it came from: two decoders that misread different weak levels of
// one frame check the frame sent, and the same levels with both inverted,
// under the same keys, while a reading that differs at a level neither
// inverts checks other candidates.
TEST_F(HdlcTest, CandidatesCheckedAgainstTheFcsAreKeyedByTheirLevels) {
    const auto frame = test::ui_frame("keyed by the levels checked");
    const auto sent = nrzi(concat({flag_bits(4), frame_bits(frame), flag_bits(2)}));
    const size_t a = 32 + 60, b = 32 + 66, clear = 32 + 200;
    struct Reading {
        std::vector<size_t> misread;
        float at_a, at_b;  // the confidences of levels a and b
    };
    auto keys_of = [&](const Reading& r) {
        auto levels = sent;
        for (size_t i : r.misread)
            levels[i] ^= 1;
        Decoder dec(config);
        std::vector<DeliveredFrame> got;
        for (size_t i = 0; i < levels.size(); ++i) {
            const float conf = i == a ? r.at_a : (i == b ? r.at_b : 0.9f);
            decode_bit(dec, levels[i] != 0, conf, got);
        }
        return dec.keys;
    };
    // Each finds the frame at its first candidate, the levels sent.
    const auto first = keys_of({{a}, 0.05f, 0.06f});
    const auto second = keys_of({{b}, 0.06f, 0.05f});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(second, first);
    // Both find nothing. What one reads inverting a the other reads
    // inverting b, and the other way round: those candidates are shared,
    // those that keep a and b as read are not.
    auto both_a = keys_of({{a, clear}, 0.05f, 0.06f});
    auto both_b = keys_of({{b, clear}, 0.06f, 0.05f});
    ASSERT_GE(both_a.size(), 3u);
    std::sort(both_a.begin(), both_a.end());
    std::sort(both_b.begin(), both_b.end());
    EXPECT_EQ(std::unique(both_a.begin(), both_a.end()), both_a.end());
    std::vector<uint64_t> shared;
    std::set_intersection(both_a.begin(), both_a.end(), both_b.begin(), both_b.end(),
                          std::back_inserter(shared));
    EXPECT_GE(shared.size(), 2u);
    EXPECT_LT(shared.size(), both_a.size());
    EXPECT_EQ(keys_of({{a, clear}, 0.05f, 0.06f}).size(), both_a.size());
    EXPECT_FALSE(std::binary_search(both_a.begin(), both_a.end(), first[0]));
}

TEST_F(HdlcTest, ARepairedFrameCarriesTheStretchOfItsDoubtfulBits) {
    // The inverted level and every level as doubtful as it: a level error
    // spoils its own bit and the next.
    const auto frame = test::ui_frame("how far the doubt reaches");
    auto levels = nrzi(concat({flag_bits(4), frame_bits(frame), flag_bits(2)}));
    const size_t bad = 32 + 60;
    levels[bad] ^= 1;
    const struct {
        const char* what;
        size_t other;  // a right level just as doubtful, 0 for none
        uint32_t stretch;
    } cases[] = {
        {"the inverted level alone", 0, 2},
        {"another doubtful level close by", bad + 5, 7},
        {"another doubtful level far away", bad + 100, 102},
        {"a doubtful level before it", bad - 30, 32},
    };
    for (const auto& c : cases) {
        Decoder dec(config);
        std::vector<DeliveredFrame> got;
        for (size_t i = 0; i < levels.size(); ++i) {
            const float conf = i == bad ? 0.05f : (i == c.other ? 0.04f : 0.9f);
            decode_bit(dec, levels[i] != 0, conf, got);
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_TRUE(got[0].repaired) << c.what;
        EXPECT_EQ(got[0].bytes, frame) << c.what;
        EXPECT_EQ(got[0].repair_stretch, c.stretch) << c.what;
    }
}

TEST_F(HdlcTest, RepairWaitsForTheOtherBitsToBeCertain) {
    const auto frame = test::ui_frame("only a few doubtful bits");
    auto levels = nrzi(concat({flag_bits(4), frame_bits(frame), flag_bits(2)}));
    const size_t bad = 32 + 60;
    levels[bad] ^= 1;
    struct Case {
        const char* what;
        float others;     // confidence of 40 further doubtful bits
        float threshold;  // repair_min_confidence
        bool repaired;
    };
    // The 32 candidates are the bad bit and 31 of the others; nine stay untried.
    for (const auto& c : {Case{"untried bits doubtful", 0.2f, 0.3f, false},
                          Case{"untried bits certain enough", 0.35f, 0.3f, true},
                          Case{"check off", 0.2f, 0.0f, true}}) {
        ModemConfig cfg;
        cfg.single_flips = 32;
        cfg.repair_min_confidence = c.threshold;
        Decoder dec(cfg);
        std::vector<DeliveredFrame> got;
        for (size_t i = 0; i < levels.size(); ++i) {
            const bool doubtful = i > 40 && i < 400 && i % 9 == 0 && i != bad;
            decode_bit(dec, levels[i] != 0, i == bad ? 0.05f : (doubtful ? c.others : 0.9f), got);
        }
        ASSERT_EQ(got.size(), c.repaired ? 1u : 0u) << c.what;
        if (c.repaired) {
            EXPECT_TRUE(got[0].repaired);
            EXPECT_EQ(got[0].bytes, frame);
        } else {
            EXPECT_EQ(dec.fcs_failures, 1u) << c.what;
        }
    }
}

TEST_F(HdlcTest, RepairTakesTheLikeliestSetOfInvertedLevelsThatPassesTheFcs) {
    // Two weak levels were read wrong. Inverting them gives the frame sent;
    // inverting one further level instead also passes the FCS, with another
    // frame. Confidences add up like log-likelihoods: the likelier of the two
    // readings must come out, whatever the number of inverted levels.
    config.repair_far = true;
    const auto frame = test::ui_frame("the likeliest damage first");
    const auto sent = nrzi(concat({flag_bits(4), frame_bits(frame), flag_bits(2)}));
    const size_t a = 163, b = 222, other = 344;  // a, b and other: the FCS cannot tell
    auto heard = sent;
    heard[a] ^= 1;
    heard[b] ^= 1;
    auto lucky = frame;  // what inverting `other` alone reads
    {
        auto levels = heard;
        levels[other] ^= 1;
        Decoder dec(config);
        std::vector<DeliveredFrame> got;
        for (uint8_t l : levels)
            decode_bit(dec, l != 0, 1.0f, got);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_NE(got[0].bytes, frame);
        lucky = got[0].bytes;
    }
    const struct {
        const char* what;
        float other;  // confidence of the level that passes the FCS alone
        bool sent;
    } cases[] = {
        {"one fairly sure level against two weak ones", 0.38f, true},
        {"one level weaker than the two together", 0.12f, false},
    };
    for (const auto& c : cases) {
        Decoder dec(config);
        std::vector<DeliveredFrame> got;
        for (size_t i = 0; i < heard.size(); ++i) {
            const float conf = i == a ? 0.04f : i == b ? 0.10f : i == other ? c.other : 0.9f;
            decode_bit(dec, heard[i] != 0, conf, got);
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_TRUE(got[0].repaired) << c.what;
        EXPECT_EQ(got[0].bytes, c.sent ? frame : lucky) << c.what;
    }
}

// Two weak wrong levels far apart: only a repair that may change bits
// further apart than the FCS vouches for finds the frame, and it says how
// far apart its changes lie. Two levels close together need no such leave.
TEST_F(HdlcTest, RepairChangesBitsFarApartOnlyWhenAllowedAndSaysWhere) {
    const auto frame = test::ui_frame("two weak levels in one frame");
    const auto sent = nrzi(concat({flag_bits(4), frame_bits(frame), flag_bits(2)}));
    const struct {
        const char* what;
        size_t a, b;
        bool far;
    } cases[] = {
        {"six levels apart", 150, 156, false},
        {"a hundred levels apart", 150, 250, true},
    };
    for (const auto& c : cases) {
        auto heard = sent;
        heard[c.a] ^= 1;
        heard[c.b] ^= 1;
        for (bool allowed : {false, true}) {
            ModemConfig cfg;
            cfg.repair_far = allowed;
            Decoder dec(cfg);
            std::vector<DeliveredFrame> got;
            for (size_t i = 0; i < heard.size(); ++i) {
                const float conf = i == c.a || i == c.b ? 0.05f : 0.9f;
                decode_bit(dec, heard[i] != 0, conf, got);
            }
            const std::string what = std::string(c.what) + (allowed ? ", far allowed" : "");
            if (c.far && !allowed) {
                EXPECT_TRUE(got.empty()) << what;
                EXPECT_EQ(dec.fcs_failures, 1u) << what;
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << what;
            EXPECT_EQ(got[0].bytes, frame) << what;
            ASSERT_FALSE(got[0].repair_changes.empty()) << what;
            EXPECT_EQ(got[0].repair_spread > 16, c.far) << what;
            // Each listed bit is one where the repaired frame differs from the reading.
            const auto raw = with_fcs(frame);
            for (uint32_t bit : got[0].repair_changes)
                EXPECT_LT(bit / 8, raw.size()) << what;
        }
    }
}

// A frame with a stuffed zero well inside it: inverting a level in the run
// of five ones before it (at run) turns it into a data bit.
struct StuffedFrame {
    std::vector<uint8_t> frame =
        test::ui_frame("~~ stuffed \x7f\x7f ones ~~ and plain text after them");
    std::vector<uint8_t> bits = concat({flag_bits(4), frame_bits(frame), flag_bits(2)});
    size_t run = [this] {
        for (size_t i = 32 + 120, ones = 0; i < bits.size(); ++i) {
            if (bits[i] == 0 && ones == 5) return i - 3;
            ones = bits[i] != 0 ? ones + 1 : 0;
        }
        return size_t{0};
    }();
};

// Repair decodes again only the sets of levels whose change could pass the
// FCS; damage that moves a stuffed bit, or levels close together, must still
// be found, and the count of sets tried stays what trying each one gives.
TEST_F(HdlcTest, RepairFindsDamageThatMovesStuffedBitsOrLiesCloseTogether) {
    const StuffedFrame sf;
    const auto& frame = sf.frame;
    const auto& bits = sf.bits;
    ASSERT_GT(sf.run, 0u);
    const size_t run = sf.run;
    const struct {
        const char* what;
        std::vector<size_t> bad;
    } cases[] = {
        {"a level in a run of five ones", {run}},
        {"two levels side by side", {run, run + 1}},
        {"two levels a few apart", {run - 6, run}},
        {"two levels a few apart in plain text", {300, 306}},
        {"a run of ones and a level far away", {run, run + 160}},
        {"three levels, two of them close", {run, run + 4, run + 200}},
        {"three levels far apart", {200, 300, 400}},
    };
    const auto sent = nrzi(bits);
    for (const auto& c : cases) {
        auto heard = sent;
        for (size_t b : c.bad)
            heard[b] ^= 1;
        ModemConfig cfg;
        cfg.repair_far = true;
        Decoder dec(cfg);
        std::vector<DeliveredFrame> got;
        for (size_t i = 0; i < heard.size(); ++i) {
            const bool bad = std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end();
            decode_bit(dec, heard[i] != 0, bad ? 0.05f + 0.01f * static_cast<float>(i % 3) : 0.9f,
                       got);
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_TRUE(got[0].repaired) << c.what;
        EXPECT_EQ(got[0].bytes, frame) << c.what;
        // The damaged levels are the least certain, so their set is the first
        // of its size; the sets of fewer levels among them all come before,
        // but for those that leave the frame short of whole bytes (see
        // ARepairThatMovesAStuffedBitIsBoundedByItsDoubtfulLevels).
        const uint32_t n = static_cast<uint32_t>(c.bad.size());
        const uint32_t before = n == 1 ? 0 : n == 2 ? 2 : 3 + 3;
        const bool in_run = std::find(c.bad.begin(), c.bad.end(), run) != c.bad.end();
        EXPECT_GT(got[0].repair_tries, in_run ? 0u : before) << c.what;
        EXPECT_LE(got[0].repair_tries, before + 48 + (n > 1 ? 120 : 0)) << c.what;
    }
}

// Where a misread level moved a stuffed bit, what repair changed in the
// frame is not known, but the doubtful levels bound it: every reading that
// differs only there destuffs alike again from the first 0 bit after them.
// A set of levels that leaves the frame short of whole bytes fails whatever
// its FCS, and repair does not count it among its tries.
TEST_F(HdlcTest, ARepairThatMovesAStuffedBitIsBoundedByItsDoubtfulLevels) {
    const StuffedFrame sf;
    const auto& frame = sf.frame;
    const auto& bits = sf.bits;
    ASSERT_GT(sf.run, 0u);
    const size_t run = sf.run;
    // From the first misread level to the first 0 bit two or more after the
    // last: a level spoils its own bit and the next.
    auto window = [&](size_t first, size_t last) {
        size_t zero = last + 2;
        while (bits[zero] != 0)
            ++zero;
        return static_cast<uint32_t>(zero - first + 1);
    };
    const struct {
        const char* what;
        std::vector<size_t> bad;
        uint32_t tries;  // the sets before it that could pass, and itself
    } cases[] = {
        {"a level in a run of five ones", {run}, 1},
        // Inverting the far level alone leaves the frame a bit longer than
        // whole bytes.
        {"and a level far away", {run, run + 160}, 2},
    };
    const auto sent = nrzi(bits);
    config.repair_far = true;
    for (const auto& c : cases) {
        auto heard = sent;
        for (size_t b : c.bad)
            heard[b] ^= 1;
        Decoder dec(config);
        std::vector<DeliveredFrame> got;
        for (size_t i = 0; i < heard.size(); ++i) {
            const auto at = std::find(c.bad.begin(), c.bad.end(), i);
            decode_bit(
                dec, heard[i] != 0,
                at == c.bad.end() ? 0.9f : 0.05f + 0.01f * static_cast<float>(at - c.bad.begin()),
                got);
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].bytes, frame) << c.what;
        EXPECT_TRUE(got[0].repair_changes.empty()) << c.what;
        EXPECT_EQ(got[0].repair_window, window(c.bad.front(), c.bad.back())) << c.what;
        EXPECT_EQ(got[0].repair_tries, c.tries) << c.what;
    }
    EXPECT_LE(window(run, run), 16u) << "within what the FCS tells apart";
}

// A set of levels whose frame has an address no station sends fails the
// checks a repaired frame must pass whatever its FCS: it is no chance of a
// lucky pass, and repair does not count it among its tries.
TEST_F(HdlcTest, SetsThatSpoilTheAddressesAreNotCounted) {
    const auto frame = test::ui_frame("a doubtful level in the addresses");
    const auto levels = nrzi(concat({flag_bits(4), frame_bits(frame), flag_bits(2)}));
    // Inverting the level of the second address byte's bit 0 sets it (and
    // bit 1): no call sign byte has bit 0 set.
    const size_t address = 32 + 8, bad = 32 + 180;
    const struct {
        const char* what;
        float at_address;
        uint32_t tries;
    } cases[] = {
        {"the right level in the addresses less sure than the misread one", 0.04f, 1},
        {"the misread level less sure", 0.06f, 1},
    };
    for (const auto& c : cases) {
        auto heard = levels;
        heard[bad] ^= 1;
        Decoder dec(config);
        std::vector<DeliveredFrame> got;
        for (size_t i = 0; i < heard.size(); ++i) {
            const float conf = i == bad ? 0.05f : (i == address ? c.at_address : 0.9f);
            decode_bit(dec, heard[i] != 0, conf, got);
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].bytes, frame) << c.what;
        EXPECT_EQ(got[0].repair_tries, c.tries) << c.what;
        EXPECT_EQ(dec.checked, c.tries) << c.what;
    }
}

// Where the receiver lets no repaired frame stand whose APRS position does
// not read as one, a set of levels that spoils the position is no chance of
// a lucky pass either: repair does not count it, though it still tries it.
TEST_F(HdlcTest, SetsThatSpoilAPositionAreNotCountedWhereSuchRepairsNeverStand) {
    const auto frame = test::ui_frame("!4903.50N/07201.75W>a position and some text after it");
    const auto bits = concat({flag_bits(4), frame_bits(frame), flag_bits(2)});
    // The level of a frame bit, past the flags and stuffed bits before it.
    auto level_of = [&](size_t frame_bit) {
        size_t i = 32, ones = 0;
        for (size_t seen = 0;; ++i) {
            const bool stuffed = bits[i] == 0 && ones == 5;
            ones = bits[i] != 0 ? ones + 1 : 0;
            if (stuffed) continue;
            if (seen++ == frame_bit) return i;
        }
    };
    // Inverting it turns the position's first digit '4' into 0x04.
    const size_t digit = level_of(17 * 8 + 4), bad = level_of(41 * 8 + 2);
    for (bool text_position : {false, true}) {
        auto heard = nrzi(bits);
        heard[bad] ^= 1;
        ModemConfig cfg;
        cfg.repair_text_position = text_position;
        Decoder dec(cfg);
        std::vector<DeliveredFrame> got;
        for (size_t i = 0; i < heard.size(); ++i) {
            const float conf = i == bad ? 0.05f : (i == digit ? 0.04f : 0.9f);
            decode_bit(dec, heard[i] != 0, conf, got);
        }
        ASSERT_EQ(got.size(), 1u) << text_position;
        EXPECT_EQ(got[0].bytes, frame) << text_position;
        EXPECT_EQ(got[0].repair_tries, text_position ? 1u : 2u);
    }
}

// A frame read with a spoilt flag's byte at either end is decoded a byte
// within its flags, and repaired there too; such a repair counts among its
// tries every set repair tried on the frame as read that could have passed:
// none where the spoilt byte stands in place of the first address byte.
TEST_F(HdlcTest, AFrameBesideASpoiltFlagIsReadAByteWithinIt) {
    const auto frame = test::ui_frame("spoilt flags on either side");
    auto spoilt = flag_bits(1);
    spoilt[3] ^= 1;
    const struct {
        const char* what;
        std::vector<uint8_t> bits;
        size_t weak;          // a level read wrong, 0 for none
        bool counted = true;  // the sets tried on the frame as read
    } cases[] = {
        {"the last flag before it", concat({flag_bits(4), spoilt, frame_bits(frame), flag_bits(2)}),
         0},
        {"its closing flag", concat({flag_bits(4), frame_bits(frame), spoilt, flag_bits(2)}), 0},
        {"the last flag before it and a weak level",
         concat({flag_bits(4), spoilt, frame_bits(frame), flag_bits(2)}), 200, false},
        {"its closing flag and a weak level",
         concat({flag_bits(4), frame_bits(frame), spoilt, flag_bits(2)}), 200},
    };
    for (const auto& c : cases) {
        auto levels = nrzi(c.bits);
        if (c.weak != 0) levels[c.weak] ^= 1;
        for (bool realign : {false, true}) {
            ModemConfig cfg;
            cfg.realign_flags = realign;
            Decoder dec(cfg);
            std::vector<DeliveredFrame> got;
            for (size_t i = 0; i < levels.size(); ++i)
                decode_bit(dec, levels[i] != 0, i == c.weak ? 0.05f : 0.9f, got);
            if (!realign) {
                EXPECT_TRUE(got.empty()) << c.what;
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << c.what;
            EXPECT_EQ(got[0].bytes, frame) << c.what;
            EXPECT_EQ(got[0].repaired, c.weak != 0) << c.what;
            if (c.weak != 0 && c.counted) {
                EXPECT_GT(got[0].repair_tries, cfg.single_flips) << c.what;
            } else if (c.weak != 0) {
                EXPECT_EQ(got[0].repair_tries, 1u) << c.what;
            }
        }
    }
}

// Where noise spoils a frame's closing flag, a decoder reads the frame, its
// FCS and the flag's byte. With a misread level in it that every decoder
// shares, that can pass the FCS as a frame a byte longer, never sent, once
// repair mends a decoder's own weak level. A reading that repairs into one
// frame and, a byte within its flags, into another holds a lucky FCS: the
// decoder gives both, and the receiver weighs them as rivals.
TEST_F(HdlcTest, AReadingThatRepairsIntoTwoFramesAByteApartGivesBoth) {
    // The frame sent, and what it reads as with two bits of its first byte
    // misread (one level) and the spoilt flag's byte: a longer frame whose
    // FCS is the second byte of the sent one's and that byte.
    // Whether such a longer frame passes depends only on where the misread
    // level lies and on the frame's length.
    std::vector<uint8_t> sent;
    std::vector<uint8_t> longer;
    size_t shared = 0;  // the misread level
    std::string text = "a spoilt closing flag";
    for (; text.size() < 300 && longer.empty(); text += '.') {
        for (uint32_t bit = 0; bit < 7 && longer.empty(); ++bit) {
            auto f = test::ui_frame(text);
            const uint16_t fcs = ax25_fcs(f.data(), f.size());
            auto g = f;
            g[0] ^= static_cast<uint8_t>(3u << bit);
            g.push_back(static_cast<uint8_t>(fcs & 0xFF));
            // The spoilt flag's byte takes no stuffed bit.
            if ((ax25_fcs(g.data(), g.size()) & 0xFF) == fcs >> 8 &&
                frame_bits(g).size() == frame_bits(f).size() + 8) {
                sent = f;
                longer = g;
                shared = 32 + bit;  // after four flags
            }
        }
    }
    ASSERT_FALSE(longer.empty());
    auto levels = nrzi(concat({flag_bits(4), frame_bits(longer), flag_bits(2)}));
    // The shared misreading, doubtful, and the decoder's own weak level,
    // wrong.
    const size_t own = 200;
    levels[own] ^= 1;
    for (bool realign : {false, true}) {
        ModemConfig cfg;
        cfg.repair_far = true;
        cfg.realign_flags = realign;
        Decoder dec(cfg);
        std::vector<DeliveredFrame> got;
        for (size_t i = 0; i < levels.size(); ++i) {
            const float conf = i == own ? 0.05f : i == shared ? 0.1f : 0.9f;
            decode_bit(dec, levels[i] != 0, conf, got);
        }
        std::vector<std::vector<uint8_t>> frames;
        for (const auto& f : got) {
            EXPECT_TRUE(f.repaired) << "realign " << realign;
            // The second only contests the first: either may be the lucky one.
            EXPECT_EQ(f.rival_only, &f != &got.front()) << "realign " << realign;
            frames.push_back(f.bytes);
        }
        std::sort(frames.begin(), frames.end());
        auto both = std::vector<std::vector<uint8_t>>{sent, longer};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(frames, realign ? both : std::vector<std::vector<uint8_t>>{longer})
            << "realign " << realign;
    }
}

TEST_F(HdlcTest, RepairOffDropsDamagedFrames) {
    config.repair = false;
    Decoder plain(config);
    const auto frame = test::ui_frame("no repair");
    auto bits = concat({flag_bits(4), frame_bits(frame), flag_bits(2)});
    bits[100] ^= 1;
    feeder.feed(plain, bits, out, 0.5f);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(plain.fcs_failures, 1u);
}

TEST_F(HdlcTest, RedecodeReadsTheSavedLevelsAgain) {
    const auto frame = test::ui_frame("saved levels");
    auto bits = concat({flag_bits(4), frame_bits(frame), flag_bits(1)});
    bits.pop_back();  // the closing flag's last bit is missing: the frame is still open
    feeder.feed(d, bits, out);
    ASSERT_TRUE(out.empty());
    // The saved run holds the frame's bits and seven bits of the closing flag.
    auto r = redecode(d, d.saved - 7);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, frame);
    EXPECT_FALSE(redecode(d, d.saved - 8).has_value()) << "bits must fill whole bytes";
}

}  // namespace
}  // namespace afsk
