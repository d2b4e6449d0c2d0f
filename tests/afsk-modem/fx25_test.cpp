// FX.25: tags, frame extraction, the receiver inside each decoder, and
// FX.25 bursts with injected byte errors through the whole receiver.

#include <gtest/gtest.h>

#include <bit>

#include "afsk/ax25.hpp"
#include "support.hpp"

namespace afsk {
namespace {

using test::concat;
using test::flag_bits;

// Bits of an FX.25 burst, and where each block starts within them.
struct Fx25Burst {
    std::vector<uint8_t> bits;
    const Fx25Code* code = nullptr;
    std::vector<size_t> block_starts;
};

Fx25Burst fx25_burst(const std::vector<std::vector<uint8_t>>& frames, unsigned setting,
                     KissParams params = {}) {
    Fx25Burst b;
    b.bits = burst_bits(frames, params, vhf1200(), setting);
    size_t longest = 0;
    for (const auto& f : frames) {
        auto s = concat({flag_bits(1), frame_bits(f), flag_bits(1)});
        longest = std::max(longest, (s.size() + 7) / 8);
    }
    b.code = choose_fx25_code(longest, setting);
    if (b.code == nullptr) return b;
    size_t at = flag_counts(params, 1200, true).head * 8;
    for (size_t i = 0; i < frames.size(); ++i) {
        b.block_starts.push_back(at + 64);
        at += 64 + b.code->n * 8u;
    }
    return b;
}

// Byte position p of a block made wrong (all eight bits inverted).
void damage(Fx25Burst& b, size_t block, std::initializer_list<int> positions) {
    for (int p : positions) {
        for (int i = 0; i < 8; ++i)
            b.bits[b.block_starts[block] + p * 8 + i] ^= 1;
    }
}

std::vector<DeliveredFrame> through_decoder(const std::vector<uint8_t>& bits,
                                            const std::vector<float>* conf = nullptr,
                                            bool repair = true) {
    ModemConfig config;
    config.repair = repair;
    Decoder d(config);
    std::vector<DeliveredFrame> out;
    const auto levels = nrzi(bits);
    for (size_t i = 0; i < levels.size(); ++i) {
        decode_bit(d, levels[i] != 0, conf ? (*conf)[i] : 1.0f, out);
    }
    return out;
}

size_t fx25_count(const std::vector<DeliveredFrame>& out) {
    return static_cast<size_t>(
        std::count_if(out.begin(), out.end(), [](const auto& f) { return f.fx25 != nullptr; }));
}

TEST(Fx25Tags, AreFarApartSoThatSixWrongBitsStayUnambiguous) {
    const auto& codes = fx25_codes();
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(codes[i].tag_number, i + 1);
        for (size_t j = i + 1; j < codes.size(); ++j) {
            EXPECT_GE(std::popcount(codes[i].tag ^ codes[j].tag), 13) << i << " " << j;
        }
    }
    EXPECT_EQ(fx25_code_name(codes[0]), "RS(255,239)");
}

TEST(Fx25Tags, SixWrongTagBitsAreRecognisedSevenAreNot) {
    const auto frame = test::ui_frame("tag test");
    for (int wrong : {0, 6, 7}) {
        auto b = fx25_burst({frame}, 16);
        for (int i = 0; i < wrong; ++i)
            b.bits[b.block_starts[0] - 64 + i * 9] ^= 1;
        const auto out = through_decoder(b.bits);
        EXPECT_EQ(fx25_count(out), wrong <= 6 ? 1u : 0u) << wrong;
        // The HDLC path inside the block delivers the frame either way.
        EXPECT_GE(out.size(), 1u);
    }
}

TEST(Fx25, EveryCodeRoundTrips) {
    std::mt19937 rng(21);
    for (const Fx25Code& code : fx25_codes()) {
        const unsigned setting = code.n - code.k;
        bool found = false;
        for (size_t info = 0; info < 260 && !found; ++info) {
            const auto frame = test::make_frame(rng, 2, info);
            auto b = fx25_burst({frame}, setting);
            if (b.code != &code) continue;
            found = true;
            const auto out = through_decoder(b.bits);
            ASSERT_EQ(fx25_count(out), 1u) << fx25_code_name(code);
            for (const auto& f : out) {
                EXPECT_EQ(f.bytes, frame);
                if (f.fx25) {
                    EXPECT_EQ(f.fx25, &code);
                    EXPECT_EQ(f.corrected, 0);
                }
            }
        }
        EXPECT_TRUE(found) << fx25_code_name(code);
    }
}

TEST(Fx25, ExtractFrameFindsTheFrameAfterItsOpeningFlag) {
    const auto frame = test::ui_frame("extract");
    const auto b = fx25_burst({frame}, 16);
    std::vector<uint8_t> block(b.code->n);
    for (size_t i = 0; i < block.size() * 8; ++i) {
        if (b.bits[b.block_starts[0] + i]) block[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    auto got = extract_frame(block.data(), b.code->k);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, frame);
    block[5] ^= 0x10;  // inside the frame: the FCS fails and nothing further is sought
    EXPECT_FALSE(extract_frame(block.data(), b.code->k).has_value());
    std::vector<uint8_t> ones(32, 0xFF);
    EXPECT_FALSE(extract_frame(ones.data(), ones.size()).has_value());
}

TEST(Fx25, ErasuresOfTheLeastReliableBytesRescueTwelveErrors) {
    const auto frame = test::ui_frame(std::string(150, 'x'));
    auto b = fx25_burst({frame}, 16);
    ASSERT_EQ(b.code->n, 255);
    const std::initializer_list<int> bad = {3, 20, 40, 60, 80, 100, 120, 140, 160, 200, 240, 250};
    damage(b, 0, bad);
    std::vector<float> conf(b.bits.size(), 0.9f);
    for (int p : bad) {
        // The next byte's first bit leans on this byte's last one: keep that a little surer
        // so that exactly the damaged bytes are the least reliable.
        for (int i = 0; i < 8; ++i)
            conf[b.block_starts[0] + p * 8 + i] = i < 7 ? 0.1f : 0.5f;
    }
    const auto out = through_decoder(b.bits, &conf, false);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_NE(out[0].fx25, nullptr);
    EXPECT_EQ(out[0].corrected, 12);
    EXPECT_EQ(out[0].bytes, frame);
}

class Fx25Receive : public ::testing::Test {
  protected:
    static constexpr uint32_t kRate = 48000;
    ModemConfig config = modem_config("vhf1200", false);
    Receiver rx{config, kRate};
    std::vector<ReceivedFrame> got;
    std::vector<std::string> notes;

    void play(const std::vector<uint8_t>& bits) {
        auto audio = modulate(nrzi(bits), vhf1200(), kRate, 0.5);
        audio.insert(audio.end(), kRate / 5, 0.0f);
        const size_t block = 960;
        for (size_t i = 0; i < audio.size(); i += block) {
            auto r = rx.process_block(
                std::span<const float>(audio).subspan(i, std::min(block, audio.size() - i)));
            for (auto& f : r.frames)
                got.push_back(std::move(f));
            if (r.note) notes.push_back(*r.note);
        }
    }
};

TEST_F(Fx25Receive, ACleanFrameComesFromTheHdlcPathAndItsCopyIsADuplicate) {
    const auto frame = test::ui_frame("clean FX.25");
    play(fx25_burst({frame}, 16).bits);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    EXPECT_EQ(got[0].fx25, nullptr);
    const auto s = rx.stats();
    EXPECT_EQ(s.frames_decoded, 1u);
    EXPECT_EQ(s.frames_fx25, 0u);
    EXPECT_EQ(s.frames_fx25_corrected, 0u);
}

TEST_F(Fx25Receive, EightByteErrorsAreCorrectedWithANote) {
    const auto frame = test::ui_frame(std::string(150, 'y'));
    auto b = fx25_burst({frame}, 16);
    ASSERT_EQ(b.code->n, 255);
    damage(b, 0, {2, 9, 30, 77, 101, 150, 239, 254});
    play(b.bits);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    ASSERT_NE(got[0].fx25, nullptr);
    EXPECT_EQ(got[0].corrected, 8);
    EXPECT_EQ(notes, std::vector<std::string>{"FX.25 RS(255,239) corrected 8 bytes"});
    const auto s = rx.stats();
    EXPECT_EQ(s.frames_fx25, 1u);
    EXPECT_EQ(s.frames_fx25_corrected, 1u);
}

TEST_F(Fx25Receive, NineHardErrorsLoseTheFrameAndDeliverNothingWrong) {
    const auto frame = test::ui_frame(std::string(150, 'z'));
    auto b = fx25_burst({frame}, 16);
    ASSERT_EQ(b.code->n, 255);
    damage(b, 0, {2, 9, 30, 77, 101, 150, 200, 239, 254});
    play(b.bits);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(rx.stats().frames_decoded, 0u);
}

TEST_F(Fx25Receive, TwoDamagedFramesInOneBurstAreBothRescued) {
    const auto a = test::ui_frame("first frame of two");
    const auto c = test::ui_frame("second frame of two, a little longer");
    auto b = fx25_burst({a, c}, 32);
    ASSERT_EQ(b.block_starts.size(), 2u);
    damage(b, 0, {4, 5, 6});
    damage(b, 1, {7, 8, 9, 10, 11});
    play(b.bits);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, a);
    EXPECT_EQ(got[1].bytes, c);
    EXPECT_EQ(got[0].corrected, 3);
    EXPECT_EQ(got[1].corrected, 5);
    EXPECT_EQ(notes.size(), 2u);
    EXPECT_EQ(rx.stats().frames_fx25, 2u);
}

}  // namespace
}  // namespace afsk
