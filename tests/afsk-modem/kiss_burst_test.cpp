// KISS input and output, burst framing, NRZI, modulation and channel access.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "afsk/ax25.hpp"
#include "afsk/channel_access.hpp"
#include "afsk/kiss.hpp"
#include "afsk/reed_solomon.hpp"
#include "support.hpp"

namespace afsk {
namespace {

using Bytes = std::vector<uint8_t>;

// Each case feeds its chunks in order to one reader and passes what it returns through
// apply_kiss_frames. Data frames are collected and command frames change the parameters, so both
// the frames and the four parameters are compared. Example: "other parameters" sets persistence
// from 0xFF, slot time from 0x00 and txtail from 0x07; the extra 0x99 leaves txtail at 7.
TEST(KissReader, ReadsFramesAndCommandsAcrossCalls) {
    struct Case {
        const char* what;
        std::vector<Bytes> calls;
        std::vector<Bytes> sent;
        KissParams params;
    };
    // Every parameter the cases do not set is expected to keep these defaults.
    const KissParams d;
    KissParams delay30 = d;
    delay30.txdelay = 30;
    KissParams all = d;
    all.persistence = 255;
    all.slot_time = 0;
    all.txtail = 7;
    const Case cases[] = {
        {"empty data frame", {{0xC0, 0x00, 0xC0}}, {}, d},
        {"back-to-back FENDs", {{0xC0, 0xC0}}, {}, d},
        {"no FEND at all", {{0x00, 0x41, 0x42}}, {}, d},
        {"split across calls", {{0xC0, 0x00, 0x41}, {0x42, 0xC0}}, {{0x41, 0x42}}, d},
        {"bytes before the first FEND", {{0x41, 0xC0, 0x00, 0x43, 0xC0}}, {{0x43}}, d},
        {"txdelay", {{0xC0, 0x01, 0x1E, 0xC0}}, {}, delay30},
        {"empty txdelay", {{0xC0, 0x01, 0xC0}}, {}, d},
        {"return byte", {{0xC0, 0xFF, 0xC0}}, {}, d},
        {"other parameters",
         {{0xC0, 0x02, 0xFF, 0xC0, 0x03, 0x00, 0xC0, 0x04, 0x07, 0x99, 0xC0}},
         {},
         all},
        {"escaped FEND", {{0xC0, 0x00, 0xDB, 0xDC, 0xC0}}, {{0xC0}}, d},
        {"escaped FESC", {{0xC0, 0x00, 0xDB, 0xDD, 0xC0}}, {{0xDB}}, d},
        {"bad escape loses that frame only",
         {{0xC0, 0x00, 0xDB, 0x41, 0x42, 0xC0, 0x00, 0x43, 0xC0}},
         {{0x43}},
         d},
        {"port nibble ignored", {{0xC0, 0x10, 0x44, 0xC0}}, {{0x44}}, d},
        {"two frames", {{0xC0, 0x00, 0x01, 0xC0, 0x00, 0x02, 0xC0}}, {{0x01}, {0x02}}, d},
    };
    // A fresh reader and fresh parameters for each case, so no partial frame or earlier command
    // carries over; within a case the reader must keep a partial frame between calls, as "split
    // across calls" needs.
    for (const auto& c : cases) {
        KissReader reader;
        KissParams params;
        std::vector<Bytes> sent;
        for (const auto& call : c.calls) {
            auto frames = apply_kiss_frames(reader.read(call), params);
            sent.insert(sent.end(), frames.begin(), frames.end());
        }
        EXPECT_EQ(sent, c.sent) << c.what;
        EXPECT_EQ(params.txdelay, c.params.txdelay) << c.what;
        EXPECT_EQ(params.persistence, c.params.persistence) << c.what;
        EXPECT_EQ(params.slot_time, c.params.slot_time) << c.what;
        EXPECT_EQ(params.txtail, c.params.txtail) << c.what;
    }
}

TEST(KissReader, FramesOfMoreThan4096BytesAreLost) {
    // 4095 bytes of payload plus the command byte make 4096 bytes, which are kept. 4096 plus the
    // command byte make 4097, and that frame is dropped. In both runs the next FEND starts over,
    // so the 0x66 frame always comes out last.
    for (size_t payload : {4095u, 4096u}) {
        Bytes stream{0xC0, 0x00};
        stream.insert(stream.end(), payload, 0x55);
        stream.push_back(0xC0);
        stream.insert(stream.end(), {0x00, 0x66, 0xC0});
        KissReader reader;
        KissParams params;
        auto sent = apply_kiss_frames(reader.read(stream), params);
        // 4096 bytes with the command byte are kept; one more loses that frame only.
        ASSERT_EQ(sent.size(), payload == 4095 ? 2u : 1u) << payload;
        EXPECT_EQ(sent.back(), Bytes{0x66});
    }
}

TEST(KissEncode, EscapesFendAndFesc) {
    // 0xC0 becomes DB DC and 0xDB becomes DB DD, inside a leading FEND and command byte 0 and a
    // closing FEND.
    EXPECT_EQ(kiss_encode_data(Bytes{0x01, 0xC0, 0xDB, 0x02}),
              (Bytes{0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}));
    // What the encoder writes, the reader gives back.
    Bytes frame(300);
    // 300 bytes wrap through every byte value, so both 0xC0 and 0xDB are escaped and read back.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i);
    KissReader reader;
    auto frames = reader.read(kiss_encode_data(frame));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, frame);
    EXPECT_EQ(frames[0].command, 0);
}

// Head flags round up. At 1200 baud, txdelay 30 gives 30 x 12 / 8 = 45 flags. With txdelay and
// txtail both 0 there is still one head flag and one tail flag. With the last argument true there
// are two tail flags.
TEST(Burst, FlagCounts) {
    KissParams p;
    EXPECT_EQ(flag_counts(p, 1200, false).head, 75u);
    EXPECT_EQ(flag_counts(p, 1200, false).tail, 5u);
    EXPECT_EQ(flag_counts(p, 300, false).head, 19u);
    EXPECT_EQ(flag_counts(p, 300, false).tail, 2u);
    p.txdelay = 30;
    EXPECT_EQ(flag_counts(p, 1200, false).head, 45u);
    p.txdelay = 0;
    p.txtail = 0;
    EXPECT_EQ(flag_counts(p, 1200, false).head, 1u);
    EXPECT_EQ(flag_counts(p, 1200, false).tail, 1u);
    EXPECT_EQ(flag_counts(p, 1200, true).tail, 2u);
}

// Only the code chosen for each byte count and setting is checked. A string over 255 bytes, or
// setting 8, gives the plain burst.
TEST(Burst, Fx25CodeChoice) {
    auto name = [](const Fx25Code* c) { return c ? fx25_code_name(*c) : std::string("plain"); };
    EXPECT_EQ(name(choose_fx25_code(200, 32)), "RS(255,223)");
    EXPECT_EQ(name(choose_fx25_code(230, 32)), "RS(255,239)");
    EXPECT_EQ(name(choose_fx25_code(300, 32)), "plain");
    EXPECT_EQ(name(choose_fx25_code(20, 8)), "plain");
    EXPECT_EQ(name(choose_fx25_code(20, 16)), "RS(48,32)");
    EXPECT_EQ(name(choose_fx25_code(100, 64)), "RS(192,128)");
    EXPECT_EQ(name(choose_fx25_code(100, 255)), "RS(192,128)");
    EXPECT_EQ(name(choose_fx25_code(200, 255)), "RS(255,223)");
    EXPECT_EQ(name(choose_fx25_code(180, 255)), "RS(255,191)");
}

// Undoes stuffing the simple way: a 0 after five 1s is dropped.
Bytes destuff(const Bytes& bits) {
    Bytes out;
    int ones = 0, n = 0;
    uint8_t byte = 0;
    for (uint8_t b : bits) {
        // A 0 after five 1s is a stuffed bit: it is dropped and resets the run without adding a
        // bit to the byte.
        if (b == 0 && ones == 5) {
            ones = 0;
            continue;
        }
        ones = b ? ones + 1 : 0;
        // Six 1s in a row would read as a flag inside the frame, so stuffed output must never have
        // them.
        EXPECT_LE(ones, 5);
        // Bits go into each byte least significant first, the order frame_bits sends them.
        byte = static_cast<uint8_t>(byte | (b << n));
        if (++n == 8) {
            out.push_back(byte);
            byte = 0;
            n = 0;
        }
    }
    // A remainder here would mean frame_bits did not emit whole bytes.
    EXPECT_EQ(n, 0);
    return out;
}

TEST(Burst, FrameBitsArePayloadAndFcsStuffed) {
    const Bytes payload{0xFF, 0xFF, 0x7E, 0x00, 0x3F, 0xF8};
    auto bytes = destuff(frame_bits(payload));
    ASSERT_EQ(bytes.size(), payload.size() + 2);
    EXPECT_TRUE(ax25_fcs_ok(bytes.data(), bytes.size()));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.begin()));
    // 0xFF 0xFF: a zero after every five ones.
    const Bytes first{1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1};
    auto bits = frame_bits(payload);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), bits.begin()));
}

TEST(Burst, PlainBurstLayout) {
    KissParams p;
    p.txdelay = 3;  // ceil(3 * 12 / 8) = 5 head flags
    p.txtail = 1;   // 2 tail flags
    const Bytes a = test::ui_frame("a"), b = test::ui_frame("bb");
    // Frames in one burst share a single flag between them.
    const auto bits = burst_bits({a, b}, p, vhf1200(), 0);
    const auto expected = test::concat(
        {test::flag_bits(5), frame_bits(a), test::flag_bits(1), frame_bits(b), test::flag_bits(2)});
    EXPECT_EQ(bits, expected);
    EXPECT_EQ(burst_bits({a}, p, vhf1200(), 8), burst_bits({a}, p, vhf1200(), 0))
        << "setting 8 is plain";
}

TEST(Burst, Fx25BlockLayout) {
    const Bytes a = test::ui_frame("fx");
    KissParams p;
    const auto bits = burst_bits({a}, p, vhf1200(), 16);
    const auto string = test::concat({test::flag_bits(1), frame_bits(a), test::flag_bits(1)});
    // Adding 7 before dividing rounds up to whole bytes, so a partly filled last byte still
    // counts.
    const Fx25Code* code = choose_fx25_code((string.size() + 7) / 8, 16);
    ASSERT_NE(code, nullptr);
    // At default parameters the burst has 75 head flags, then the 64-bit tag, then n bytes of
    // block, then 5 tail flags.
    const size_t head = 75 * 8;
    ASSERT_EQ(bits.size(), head + 64 + code->n * 8u + 5 * 8u);
    uint64_t tag = 0;
    // The tag is read from the bits least significant first.
    for (int i = 0; i < 64; ++i)
        tag |= static_cast<uint64_t>(bits[head + i]) << i;
    EXPECT_EQ(tag, code->tag);
    auto block = fx25_block(*code, string);
    // After the frame's bits, the rest of the data bytes carry flag bits.
    EXPECT_EQ(block[code->k - 1], 0x7E);
    for (size_t i = 0; i < string.size(); ++i)
        EXPECT_EQ(bits[head + 64 + i], string[i]);
    Bytes copy = block;
    // A block built clean needs no corrections.
    EXPECT_EQ(fx25_correct(*code, copy.data(), nullptr, 0), 0);
    // On the air the check bytes follow the data at once, and they are those of
    // the full-length code over the data followed by zeros that are not sent.
    const int m = code->n - code->k;
    Bytes full(255, 0);
    std::copy(block.begin(), block.begin() + code->k, full.begin());
    // The check bytes go to the last m places of a 255-byte word. The zeros between the data and
    // the checks stand for the symbols that are never sent.
    std::copy(block.begin() + code->k, block.end(), full.end() - m);
    EXPECT_EQ(rs_decode(m, full.data(), 255, nullptr, 0), 0);
}

// The host refuses a burst by its length before it builds it: the count
// must be the built length for every kind of burst.
TEST(Burst, BitCountIsTheBuiltLength) {
    KissParams tail;
    tail.txtail = 30;
    const Bytes ones(300, 0xFF);  // a stuffed bit every five
    const Bytes big(260, 'x');    // too long for any FX.25 code: plain
    const struct {
        std::vector<Bytes> frames;
        KissParams params;
        unsigned fx25;
    } rows[] = {
        {{test::ui_frame("a")}, {}, 0},
        {{test::ui_frame("a"), ones, test::ui_frame("ccc")}, tail, 0},
        {{test::ui_frame("a"), ones}, {}, 16},
        {{ones, test::ui_frame("b")}, tail, 64},
        {{big}, {}, 32},
    };
    for (const auto& row : rows)
        for (const ModemProfile* profile : {&vhf1200(), &hf300()})
            EXPECT_EQ(burst_bit_count(row.frames, row.params, *profile, row.fx25),
                      burst_bits(row.frames, row.params, *profile, row.fx25).size())
                << row.frames.size() << " frames, FX.25 " << row.fx25 << ", " << profile->name;
}

TEST(Burst, NrziStartsAtOneAndTogglesOnZero) {
    // The level starts at 1. A 1 keeps the level and a 0 flips it: 1, 0 (flip to 0), 0 (flip to
    // 1), 1, 0 (flip to 0).
    EXPECT_EQ(nrzi({1, 0, 0, 1, 0}), (Bytes{1, 0, 1, 1, 0}));
}

TEST(Modulator, PhaseContinuousToneWithRaisedCosineEdges) {
    for (uint32_t rate : {48000u, 44100u}) {
        const Bytes levels(240, 1);  // 0.2 s of mark
        const auto s = modulate(levels, vhf1200(), rate, 0.6);
        const double per_bit = rate / 1200.0;
        // 240 bits give 9600 samples at 48 kHz and 8820 at 44.1 kHz, rounded up where the count is
        // fractional.
        ASSERT_EQ(s.size(), static_cast<size_t>(std::ceil(240 * per_bit)));
        EXPECT_EQ(s[0], 0.0f);
        // Each end ramps over 2 ms: 96 samples at 48 kHz and 88 at 44.1 kHz. The first sample has
        // a weight of 0, which is why s[0] must be exactly 0.
        const size_t m = static_cast<size_t>(2.0 * rate / 1000.0);
        for (size_t i = 0; i < s.size(); ++i) {
            // fmod keeps the sine's argument within one cycle, so the reference does not lose
            // precision as i grows.
            double v = 0.6 * std::sin(std::fmod(2 * std::numbers::pi * 1200.0 * i / rate,
                                                2 * std::numbers::pi));
            const size_t edge = std::min(i, s.size() - 1 - i);
            if (edge < m) v *= 0.5 - 0.5 * std::cos(edge * std::numbers::pi / m);
            ASSERT_NEAR(s[i], v, 1e-4) << rate << " " << i;
        }
    }
    // A space bit changes the tone without a phase jump.
    const auto s = modulate({1, 0, 1}, vhf1200(), 48000, 1.0);
    // At full amplitude a phase jump would move one sample far more than the tone's own slope
    // allows. A step under 0.3 between every pair of samples means the phase carried on.
    for (size_t i = 1; i < s.size(); ++i)
        EXPECT_LT(std::fabs(s[i] - s[i - 1]), 0.3f);
}

TEST(Modulator, KeyingLimits) {
    // The three points show the limit rising with its input, held at 15 at the bottom and at 600
    // at the top.
    EXPECT_EQ(burst_keying_limit(2.0), 15.0);
    EXPECT_EQ(burst_keying_limit(20.0), 23.0);
    EXPECT_EQ(burst_keying_limit(900.0), 600.0);
}

TEST(ChannelAccess, DrawsSlotsAndSeeds) {
    EXPECT_EQ(channel_seed(-5), 1u);
    EXPECT_EQ(channel_seed(1000), 1001u);
    uint64_t x = 1, y = 1;
    // The test steps the same xorshift as channel_draw (shifts 13, 7, 17) and expects the draw to
    // be bits 24 to 31 of the new state.
    for (int i = 0; i < 100; ++i) {
        y ^= y << 13;
        y ^= y >> 7;
        y ^= y << 17;
        EXPECT_EQ(channel_draw(x), static_cast<uint8_t>(y >> 24));
    }
    // Persistence 255 sends on every draw.
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(channel_transmit_now(x, 255));
    int now = 0;
    // Persistence 0 should send on about 1 draw in 256: 25600 / 256 = 100, with a tolerance of
    // ±40.
    for (int i = 0; i < 25600; ++i)
        now += channel_transmit_now(x, 0);
    EXPECT_NEAR(now, 100, 40);
    // A slot is ten times the setting in ms, never under 10 ms and never over 500 ms.
    EXPECT_EQ(channel_slot_ms(0), 10u);
    EXPECT_EQ(channel_slot_ms(30), 300u);
    EXPECT_EQ(channel_slot_ms(50), 500u);
    EXPECT_EQ(channel_slot_ms(255), 500u);
    EXPECT_EQ(channel_busy_factor(hf300()), 3u);
    EXPECT_EQ(channel_busy_factor(vhf1200()), 1u);
}

}  // namespace
}  // namespace afsk
