#pragma once
// Recordings of another station's generator (kept beside the checkout, in
// the shared fixtures' afsk-repair folder) on which a decoder once delivered
// a frame that was never sent, and the check of what a receiver gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "afsk/ax25.hpp"
#include "afsk/receiver.hpp"
#include "support.hpp"

namespace afsk::test {

inline std::vector<uint8_t> from_hex(const char* h) {
    std::vector<uint8_t> b;
    for (; h[0] != 0 && h[1] != 0; h += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(h, 2), nullptr, 16)));
    return b;
}

struct RepairRecording {
    const char* file;
    // The frames sent, or (not whole) the head of one of the frames sent.
    std::vector<std::vector<uint8_t>> sent;
    bool whole = true;
};

inline std::vector<RepairRecording> repair_recordings() {
    auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    // That generator marks its frames as commands: the destination's SSID
    // byte has its top bit set.
    auto command = [](std::vector<uint8_t> a) {
        a[6] |= 0x80;
        return a;
    };
    const std::string fox = "The quick brown fox jumps over the lazy dog ";
    // The first chars of that sentence and its digits, repeated, and a newline.
    auto fox_text = [&](size_t chars) {
        const std::string line = fox + "0123456789 ";
        std::string t;
        for (size_t i = 0; i < chars; ++i)
            t += line[i % line.size()];
        return text(t + "\n");
    };
    const auto test_head = concat(
        {command(address("TEST", 0, false)), command(address("WB2OSZ", 15, true)), {0x03, 0xF0}});
    // Random printable text after a fixed head, as that generator's ladder
    // sends it.
    const std::string relayed =
        ">0122hyuTo!cT!uNfUSB#m*7#EDKyRJ.b6/6Q9!S gd0yH00OxprZyhgI8UTsWY6PZ*N5Mg!NYoGE4ns79oi:L,P "
        "W*QF7Dw.jW9WO\n";
    const auto relayed_frame = concat({command(address("APZLAD", 0, false)),
                                       command(address("W2XYZ", 9, false)),
                                       address("RELAY", 0, true),
                                       {0x03, 0xF0},
                                       text(relayed)});
    return {
        // A 159-character test text with a 4 ms noise burst in it.
        {"burst_max_effort.wav",
         {concat({test_head, text(fox + "0123456789 " + fox + "0123456789 " + fox + "01234\n")})}},
        // A ladder step in pink noise: the frame that once came out changed had
        // its first address byte and bits far from it wrong.
        {"pink_noise_normal_effort.wav",
         {concat({command(address("APZLAD", 0, false)),
                  command(address("VE3AAA", 1, false)),
                  address("WIDE1", 1, true),
                  {0x03, 0xF0},
                  text(">0053FSnt61YAxs;u#nGhEE!RKx4/5qpW8a#")})},
         false},
        // Repair once changed three of its text bytes into other printable ones.
        {"max_effort_text_repair.wav", {relayed_frame}},
        // The same frame with 0.6 s more of the noise before it: what the
        // decoders learnt from that sound once made maximum effort repair
        // three of its text bytes into other printable ones.
        {"max_effort_text_repair_in_context.wav", {relayed_frame}},
        // Clean frames with a noise burst of 4 to 6 ms, read confidently
        // wrong in two bytes side by side: a repair that inverted a level
        // far from the burst once made the FCS pass, at normal effort (with
        // a byte 0xA5 or 0xF0 in the text) or at maximum effort.
        {"normal_effort_burst_repair_far_bytes.wav", {concat({test_head, fox_text(99)})}},
        {"normal_effort_burst_repair_text.wav", {concat({test_head, fox_text(159)})}},
        {"max_effort_burst_repair_text.wav", {concat({test_head, fox_text(99)})}},
        // Once delivered unrepaired with its protocol byte and a path call
        // misread and its text shifted by a misread stuffed bit.
        {"normal_effort_unrepaired_chance_fcs.wav",
         {concat({command(address("APZLAD", 0, false)), command(address("K1ABC", 0, false))})},
         false},
        // Two frames in white noise: three front ends each repaired the
        // second into one wrong frame, each past the bound on its own, and
        // each was taken as the others' second reading. The recording opens
        // with the frame that generator sent before them (its text numbered
        // 010, theirs 011 and 012), which only repair reads.
        {"max_effort_repairs_vouching_for_each_other.wav",
         {from_hex("82a0b4988288e0ae64b0b2b440f2ae92888a62406303f03e303130663636485a2f3766546b0a"),
          from_hex("82a0b4988288e09c66a2a4a640ef03f03e3031312163356557466545653a78540a"),
          relayed_frame}},
        // A 6 ms burst: one decoder lost a bit in it, and its reading of the
        // rest shifted by a bit passed the FCS unrepaired, a byte short.
        {"max_effort_plain_bit_slip.wav", {concat({test_head, fox_text(159)})}},
    };
}

// Expects a frame a receiver delivered from the recording to be one of
// those sent; where only a head is known, to be that generator's frame.
inline void expect_sent(const RepairRecording& rec, const std::vector<uint8_t>& b,
                        const std::string& what) {
    if (rec.whole) {
        EXPECT_TRUE(std::find(rec.sent.begin(), rec.sent.end(), b) != rec.sent.end())
            << what << ": a frame of " << b.size() << " bytes that was not sent";
        return;
    }
    const auto& head = rec.sent.front();
    ASSERT_GT(b.size(), 16u) << what;
    EXPECT_TRUE(ax25_repair_ok(b.data(), b.size())) << what;
    size_t info = 6;  // after the address field, control and protocol bytes
    while (info < b.size() && !(b[info] & 1))
        info += 7;
    info += 3;
    ASSERT_LT(info, b.size()) << what;
    EXPECT_TRUE(std::all_of(b.begin() + static_cast<std::ptrdiff_t>(info), b.end() - 1,
                            [](uint8_t c) { return c >= 0x20 && c < 0x7F; }))
        << what << ": text not as that generator sends it";
    EXPECT_EQ(b.back(), '\n') << what;
    if (b[7] == head[7]) {
        ASSERT_GE(b.size(), head.size()) << what;
        EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin())) << what;
    }
}

// The recording's samples from `offset` on, with a quarter of a second of
// silence after them, fed in blocks of `block` samples; every frame is
// checked. Returns the frames that came out.
inline std::vector<std::vector<uint8_t>> read_recording(const RepairRecording& rec,
                                                        const std::vector<float>& samples,
                                                        uint32_t rate, bool maximum, size_t offset,
                                                        size_t block) {
    const std::string what = std::string(rec.file) + ", maximum " + std::to_string(maximum) +
                             ", from sample " + std::to_string(offset) + " in blocks of " +
                             std::to_string(block);
    std::vector<float> s(samples.begin() + static_cast<std::ptrdiff_t>(offset), samples.end());
    s.resize(s.size() + rate / 4, 0.0f);
    Receiver rx(modem_config("vhf1200", maximum), rate);
    std::vector<std::vector<uint8_t>> got;
    for (size_t i = 0; i < s.size(); i += block) {
        auto r =
            rx.process_block(std::span<const float>(s).subspan(i, std::min(block, s.size() - i)));
        for (const auto& f : r.frames) {
            expect_sent(rec, f.bytes, what);
            got.push_back(f.bytes);
        }
    }
    return got;
}

}  // namespace afsk::test
