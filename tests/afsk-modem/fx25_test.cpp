// FX.25: tags, frame extraction, the receiver inside each decoder, and
// FX.25 bursts with injected byte errors through the whole receiver.

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "afsk/ax25.hpp"
#include "afsk/reed_solomon.hpp"
#include "corvane/wav.hpp"
#include "support.hpp"
#include "under_ci.hpp"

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

// Erasing the least reliable bytes rescues more wrong bytes than the plain
// attempt corrects, as long as a check byte is left to tell a right fill from
// a wrong one: with all sixteen spent, any block decodes and only the FCS
// would stand between noise and a frame.
TEST(Fx25, ErasuresOfTheLeastReliableBytesRescueUpToFifteenErrors) {
    struct Case {
        std::vector<int> bad;
        int corrected;  // -1: nothing
    };
    const std::vector<int> sixteen = {3,  12,  20,  30,  40,  50,  60,  70,
                                      80, 100, 120, 140, 160, 240, 245, 250};
    const std::vector<Case> cases = {
        {{3, 20, 40, 60, 80, 100, 120, 140, 160, 200, 240, 250}, 12},
        {std::vector<int>(sixteen.begin(), sixteen.end() - 1), 15},
        {sixteen, -1},
    };
    const auto frame = test::ui_frame(std::string(150, 'x'));
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.bad.size()) + " wrong bytes";
        auto b = fx25_burst({frame}, 16);
        ASSERT_EQ(b.code->n, 255);
        std::vector<float> conf(b.bits.size(), 0.9f);
        for (int p : c.bad) {
            damage(b, 0, {p});
            // The next byte's first bit leans on this byte's last one: keep that a little
            // surer so that exactly the damaged bytes are the least reliable.
            for (int i = 0; i < 8; ++i)
                conf[b.block_starts[0] + p * 8 + i] = i < 7 ? 0.1f : 0.5f;
        }
        const auto out = through_decoder(b.bits, &conf, false);
        if (c.corrected < 0) {
            EXPECT_EQ(fx25_count(out), 0u) << what;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << what;
        ASSERT_NE(out[0].fx25, nullptr) << what;
        EXPECT_EQ(out[0].corrected, c.corrected) << what;
        EXPECT_EQ(out[0].bytes, frame) << what;
    }
}

// Flags after the frame to the end of the block's data, continued at the bit
// where the frame's closing flag ended, as other stations send them; the
// check bytes made again.
void continue_flags(Fx25Burst& b, const std::vector<uint8_t>& frame) {
    const size_t at = b.block_starts[0];
    const size_t end = concat({flag_bits(1), frame_bits(frame), flag_bits(1)}).size();
    const auto flag = flag_bits(1);
    for (size_t i = end; i < b.code->k * 8u; ++i)
        b.bits[at + i] = flag[(i - end) % 8];
    std::vector<uint8_t> block(b.code->n, 0);
    for (size_t i = 0; i < b.code->k * 8u; ++i)
        block[i / 8] |= static_cast<uint8_t>(b.bits[at + i] << (i % 8));
    fx25_parity(*b.code, block.data());
    for (size_t i = b.code->k * 8u; i < b.code->n * 8u; ++i)
        b.bits[at + i] = block[i / 8] >> (i % 8) & 1;
}

// Noise in the flags that fill a block after its frame costs Reed-Solomon
// nothing: ten wrong bytes, three in the frame and seven in the fill, still
// give the frame, whether the sender kept the flags to whole bytes or
// continued them at the bit its frame ended.
TEST(Fx25, WrongBytesInTheFlagsAfterTheFrameAreNoErrorsToCorrect) {
    const auto frame = test::ui_frame("noise in the fill?");
    ASSERT_NE(concat({flag_bits(1), frame_bits(frame), flag_bits(1)}).size() % 8, 0u);
    for (bool continued : {false, true}) {
        auto b = fx25_burst({frame}, 16);
        ASSERT_EQ(b.code->n, 80);
        if (continued) continue_flags(b, frame);
        damage(b, 0, {20, 24, 28});
        int bit = 0;
        for (int p : {47, 50, 53, 56, 59, 61, 63})
            b.bits[b.block_starts[0] + p * 8 + (bit++ % 8)] ^= 1;
        const auto out = through_decoder(b.bits, nullptr, false);
        const char* what = continued ? "continued flags" : "whole flag bytes";
        ASSERT_EQ(fx25_count(out), 1u) << what;
        for (const auto& f : out) {
            EXPECT_EQ(f.bytes, frame) << what;
            if (f.fx25) {
                EXPECT_EQ(f.corrected, 10) << what;
            }
        }
    }
}

// A decoder whose clock slips in the fill after the frame reads a bit too
// few or too many there, once or more, and every check byte after it comes
// shifted. With three wrong bytes in the frame as well, only the check bytes
// moved back into place give it.
TEST(Fx25, BitsDroppedOrAddedInTheFlagsAfterTheFrameAreUndone) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> slips;  // byte in the block, +1 added / -1 dropped
    };
    const std::vector<Case> cases = {
        {"dropped", {{50, -1}}},
        {"added", {{50, 1}}},
        {"dropped twice", {{46, -1}, {56, -1}}},
    };
    const auto frame = test::ui_frame("noise in the fill?");
    for (const Case& c : cases) {
        auto b = fx25_burst({frame}, 16);
        ASSERT_EQ(b.code->n, 80);
        continue_flags(b, frame);
        damage(b, 0, {20, 24, 28});
        // From the last slip back, so that each lands where the block put it.
        for (auto it = c.slips.rbegin(); it != c.slips.rend(); ++it) {
            const auto at = static_cast<std::ptrdiff_t>(b.block_starts[0] + it->first * 8 + 3);
            if (it->second < 0) {
                b.bits.erase(b.bits.begin() + at);
            } else {
                b.bits.insert(b.bits.begin() + at, b.bits[static_cast<size_t>(at)]);
            }
        }
        const auto out = through_decoder(b.bits, nullptr, false);
        ASSERT_EQ(fx25_count(out), 1u) << c.what;
        for (const auto& f : out)
            EXPECT_EQ(f.bytes, frame) << c.what;
    }
}

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return v;
}

// Shortened blocks exactly as another station's TNC sent them, one for each
// check-byte count: our check bytes over their data must be theirs, and
// damage within the bound must be corrected.
TEST(Fx25OnAir, ShortenedBlocksOfAnotherStationAreOurs) {
    const struct {
        int tag;
        const char* block;
    } cases[] = {
        {0x04,
         "7ea88aa6a84040e09c6086829898e303e08db0646a40e814d4b3fdfcfcfcfcfc613e1367351bb12dfd5d68e72"
         "2235676"},
        {0x08,
         "7ea88aa6a84040e09c6086829898e303e08db0646a40e814d4b3fdfcfcfcfcfc83b65d42a3e87f5bcdebce924"
         "2580e0123e00b0bb8c046cf71887de96897f76d"},
        {0x0B,
         "7ea88aa6a84040e09c6086829898e303e08db0646a40e8cae6e8406c685e666c40828486888a8c8e909294969"
         "89a9c9ea0a2a4a6a81420e3fdfcfcfcfcfcfcfce01890f6b09952c01b472b505e00d3a6041756261552ca15b"
         "ab3d7f84bf5ed4ab64b054b1c72560a3ada0f6db91a168f4971f26b43146b86624fe39da52574c7"},
    };
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        const Fx25Code& code = fx25_codes()[c.tag - 1];
        const auto sent = from_hex(c.block);
        ASSERT_EQ(sent.size(), code.n) << c.tag;
        auto ours = sent;
        std::fill(ours.begin() + code.k, ours.end(), 0);
        fx25_parity(code, ours.data());
        EXPECT_EQ(ours, sent) << fx25_code_name(code);
        ASSERT_TRUE(extract_frame(sent.data(), code.k).has_value());

        // Half the bound in the data, half in the check bytes.
        const int m = code.n - code.k;
        auto damaged = sent;
        std::vector<int> positions;
        for (int i = 0; i < m / 2; ++i) {
            const int p = i % 2 == 0 ? static_cast<int>(rng() % code.k)
                                     : code.k + static_cast<int>(rng() % m);
            if (std::find(positions.begin(), positions.end(), p) != positions.end()) continue;
            positions.push_back(p);
            damaged[p] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        EXPECT_EQ(fx25_correct(code, damaged.data(), nullptr, 0),
                  static_cast<int>(positions.size()))
            << fx25_code_name(code);
        EXPECT_EQ(damaged, sent) << fx25_code_name(code);
    }
}

// "SRC>DEST:info" of a UI frame with two addresses, as a monitor line shows
// it (without the line end the info carries).
std::string monitor_text(const std::vector<uint8_t>& f) {
    auto call = [&](size_t at) {
        std::string s;
        for (size_t i = 0; i < 6; ++i) {
            const char ch = static_cast<char>(f[at + i] >> 1);
            if (ch != ' ') s += ch;
        }
        const int ssid = (f[at + 6] >> 1) & 0x0F;
        return ssid != 0 ? s + "-" + std::to_string(ssid) : s;
    };
    if (f.size() < 16) return "?";
    std::string info(f.begin() + 16, f.end());
    while (!info.empty() && (info.back() == '\n' || info.back() == '\r'))
        info.pop_back();
    return call(7) + ">" + call(0) + ":" + info;
}

// One frame per code, sent as FX.25 by another station's TNC, clean and with
// noise bursts that only Reed-Solomon repairs, at both efforts (so maximum
// effort reads every frame normal effort reads) from four start offsets, one
// for each phase of the decimation.
TEST(Fx25OnAir, EveryCodeFromAnotherStationDecodesAtBothEfforts) {
    const std::filesystem::path dir = AFSK_FX25_FIXTURES;
    // Kept beside the checkout (shared/fixtures/fx25); under CI they must be there.
    if (dir.empty() || !std::filesystem::exists(dir / "frames.tsv"))
        CORVANE_SKIP_OR_FAIL_UNDER_CI("no FX.25 recordings of other stations at '" + dir.string() +
                                      "' (set CORVANE_FX25_FIXTURES)");
    std::ifstream table(dir / "frames.tsv");
    std::string line;
    std::getline(table, line);  // header
    size_t files = 0;
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string file, tag, data_bytes, text;
        std::getline(row, file, '\t');
        std::getline(row, tag, '\t');
        std::getline(row, data_bytes, '\t');
        std::getline(row, text);
        const Fx25Code& code = fx25_codes()[std::stoi(tag, nullptr, 16) - 1];
        ASSERT_EQ(code.k, std::stoi(data_bytes)) << file;
        for (bool damaged : {false, true}) {
            const std::string name =
                damaged ? file.substr(0, file.size() - 4) + "_damaged.wav" : file;
            auto wav = corvane::read_wav_file((dir / name).string());
            ASSERT_TRUE(wav.ok()) << name;
            wav->samples.resize(wav->samples.size() + wav->rate / 4, 0.0f);
            for (size_t offset : {0, 49, 98, 147}) {
                for (bool maximum : {false, true}) {
                    const std::string what = name + (maximum ? " maximum" : " normal") +
                                             " from sample " + std::to_string(offset);
                    Receiver rx(modem_config("vhf1200", maximum), wav->rate);
                    const auto got = test::decode_audio(
                        rx, std::span<const float>(wav->samples).subspan(offset));
                    ASSERT_EQ(got.size(), 1u) << what;
                    EXPECT_EQ(monitor_text(got[0].bytes), text) << what;
                    if (!damaged) continue;
                    EXPECT_EQ(got[0].fx25, &code) << what;
                    EXPECT_GE(got[0].corrected, 1) << what;
                    EXPECT_LE(got[0].corrected, (code.n - code.k) / 2) << what;
                    EXPECT_EQ(rx.stats().frames_fx25_corrected, 1u) << what;
                }
            }
        }
        ++files;
    }
    EXPECT_EQ(files, fx25_codes().size());
}

// The same with another station's blocks: each recording, clean and
// damaged, one after another.
TEST(Fx25Statistics, AnotherStationsBlocksCountAsFx25WithoutFcsErrors) {
    const std::filesystem::path dir = AFSK_FX25_FIXTURES;
    if (dir.empty() || !std::filesystem::exists(dir / "frames.tsv"))
        CORVANE_SKIP_OR_FAIL_UNDER_CI("no FX.25 recordings of other stations at '" + dir.string() +
                                      "' (set CORVANE_FX25_FIXTURES)");
    std::vector<float> audio;
    uint32_t rate = 0;
    size_t files = 0;
    for (const char* suffix : {".wav", "_damaged.wav"}) {
        std::ifstream table(dir / "frames.tsv");
        std::string line;
        std::getline(table, line);  // header
        while (std::getline(table, line)) {
            const std::string file = line.substr(0, line.find('\t'));
            auto wav =
                corvane::read_wav_file((dir / (file.substr(0, file.size() - 4) + suffix)).string());
            ASSERT_TRUE(wav.ok()) << file;
            rate = wav->rate;
            audio.insert(audio.end(), wav->samples.begin(), wav->samples.end());
            audio.insert(audio.end(), rate, 0.0f);
            ++files;
        }
    }
    for (bool maximum : {false, true}) {
        Receiver rx(modem_config("vhf1200", maximum), rate);
        const auto got = test::decode_audio(rx, audio);
        EXPECT_EQ(got.size(), files) << maximum;
        const auto s = rx.stats();
        EXPECT_EQ(s.frames_decoded, files) << maximum;
        EXPECT_EQ(s.frames_fx25, files) << maximum;
        EXPECT_EQ(s.fcs_errors, 0u) << maximum;
    }
}

// Another station's transmitter often leaves out the first transition of the
// flag that opens a plain frame right after an FX.25 block in the same
// transmission: that flag arrives as seven ones and a zero. A recording of
// such transmissions, 16-bit as a sound card gives it, for each check-byte
// count (the block's last bits run into the cut flag differently).
TEST(Fx25OnAir, APlainFrameRightAfterABlockIsTakenWhenItsFlagLostItsFirstTransition) {
    const uint32_t rate = 48000;
    for (unsigned setting : {16u, 32u, 64u}) {
        const auto first = test::ui_frame("block " + std::to_string(setting), "APRS", "N0CALL");
        const auto second = test::ui_frame("plain after it", "APRS", "N1CALL");
        const auto block = fx25_burst({first}, setting);
        ASSERT_NE(block.code, nullptr);
        const std::vector<uint8_t> cut_flag{1, 1, 1, 1, 1, 1, 1, 0};
        for (bool cut : {false, true}) {
            // The burst's tail flags after the block are replaced by the
            // plain frame with its own opening and closing flags.
            auto bits = block.bits;
            bits.resize(block.block_starts[0] + block.code->n * 8u);
            const auto opening = cut ? cut_flag : flag_bits(1);
            bits = concat({bits, opening, frame_bits(second), flag_bits(3)});
            auto audio = modulate(nrzi(bits), vhf1200(), rate, 0.5);
            audio.insert(audio.begin(), rate / 10, 0.0f);
            audio.insert(audio.end(), rate / 4, 0.0f);
            const auto wav = corvane::read_wav(corvane::encode_wav16(audio, rate));
            ASSERT_TRUE(wav.ok());
            for (bool maximum : {false, true}) {
                Receiver rx(modem_config("vhf1200", maximum), wav->rate);
                const auto got = test::decode_audio(rx, wav->samples);
                const std::string what = fx25_code_name(*block.code) + (cut ? " cut" : " whole") +
                                         (maximum ? " maximum" : " normal");
                ASSERT_EQ(got.size(), 2u) << what;
                EXPECT_EQ(got[0].bytes, first) << what;
                EXPECT_EQ(got[1].bytes, second) << what;
                EXPECT_FALSE(got[1].repaired) << what;
            }
        }
    }
}

// The plain frame inside a block is read, with one weak wrong bit, as
// another frame's reading: repair turns it into that other frame, which
// passes its FCS, while Reed-Solomon restores the frame sent. The block
// ends long after the plain reading closes, and its frame spans the whole
// block; the repaired one must not go out beside it.
TEST(Fx25Receiver, ARepairedReadingThatContradictsTheBlockIsHeldBack) {
    const uint32_t rate = 48000;
    const auto sent = test::ui_frame("report 1111 from the hill");
    auto other = sent;
    other[20] = '7';  // one info byte
    const auto s_sent = concat({flag_bits(1), frame_bits(sent), flag_bits(1)});
    const auto s_other = concat({flag_bits(1), frame_bits(other), flag_bits(1)});
    ASSERT_EQ(s_sent.size(), s_other.size());
    const Fx25Code& code = fx25_codes()[0];  // RS(255,239): the block outlasts the frame
    const auto block_sent = fx25_block(code, s_sent);
    auto block = fx25_block(code, s_other);
    std::copy(block_sent.begin() + code.k, block_sent.end(), block.begin() + code.k);
    std::vector<uint8_t> tag;
    for (int i = 0; i < 64; ++i)
        tag.push_back((code.tag >> i) & 1);
    std::vector<uint8_t> block_bits;
    for (uint8_t b : block)
        for (int i = 0; i < 8; ++i)
            block_bits.push_back((b >> i) & 1);
    const auto bits = concat({flag_bits(8), tag, block_bits, flag_bits(3)});
    // One level of the other frame's call sign field sent as a blend of both
    // tones that leans to the wrong one.
    auto audio = test::with_blended_level(nrzi(bits), 8 * 8 + 64 + 8 + 60, 0.1f, rate);
    audio.insert(audio.begin(), rate / 10, 0.0f);
    audio.insert(audio.end(), rate / 4, 0.0f);
    for (bool maximum : {false, true}) {
        Receiver rx(test::first_order_clock(modem_config("vhf1200", maximum)), rate);
        const auto got = test::decode_audio(rx, audio);
        ASSERT_EQ(got.size(), 1u) << (maximum ? "maximum" : "normal");
        EXPECT_EQ(got[0].bytes, sent);
        EXPECT_EQ(got[0].fx25, &code);
    }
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

TEST_F(Fx25Receive, ACleanFrameComesFromTheHdlcPathAndItsCopyCountsAsFx25Once) {
    const auto frame = test::ui_frame("clean FX.25");
    play(fx25_burst({frame}, 16).bits);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    EXPECT_EQ(got[0].fx25, nullptr);
    const auto s = rx.stats();
    EXPECT_EQ(s.frames_decoded, 1u);
    EXPECT_EQ(s.frames_fx25, 1u);
    EXPECT_EQ(s.frames_fx25_corrected, 0u);
    EXPECT_EQ(s.fcs_errors, 0u);
}

// A run of FX.25 transmissions: every frame arrives in a block, most of them
// first through the plain reading inside it, and the block's check bytes
// that decoders without the tag read as a frame are no lost frame.
TEST(Fx25Statistics, ARunOfBlocksCountsEveryFrameAsFx25AndNoFcsError) {
    const uint32_t rate = 48000;
    const auto frames = test::make_frames(40, 51, 120);
    for (unsigned setting : {16u, 32u, 64u}) {
        for (bool maximum : {false, true}) {
            Receiver rx(modem_config("vhf1200", maximum), rate);
            const auto got = test::send_and_decode(rx, frames, rate, setting, 1, 0.3);
            const std::string what = std::to_string(setting) +
                                     (maximum ? " check bytes, maximum" : " check bytes, normal");
            EXPECT_EQ(got.size(), frames.size()) << what;
            const auto s = rx.stats();
            EXPECT_EQ(s.frames_decoded, frames.size()) << what;
            EXPECT_EQ(s.frames_fx25, frames.size()) << what;
            EXPECT_EQ(s.fcs_errors, 0u) << what;
        }
    }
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
