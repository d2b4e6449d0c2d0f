#pragma once
// Recordings on which a decoder once delivered a frame that was never sent:
// of another station's generator (kept beside the checkout, in the shared
// fixtures' afsk-repair folder) and bursts of our own in noise (kept here),
// and the check of what a receiver gives.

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
    const char* mode = "vhf1200";
    // The frame sent comes through at maximum effort from every offset.
    bool read = false;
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

// Bursts of our own in noise (kept here, in recordings/), each with the one
// frame sent; the wrong frame each once gave is described.
inline std::vector<RepairRecording> own_recordings() {
    return {
        // White noise 5 dB above the signal: a repair of two bits beside
        // damage left in place, a '!' among the longitude's digits, stood on
        // the text rule at maximum effort.
        {"max_effort_repaired_position.wav",
         {from_hex(
             "82a0626e908c6098a86cae8c8c66ae92888a62406303f021313033362e39334e2f3038393039"
             "2e3239573e72562b32665473504e27612d432a71534758425d23282568757c2b547220615f2c6c47"
             "24635c3b50423d3a75746420265e")}},
        // Pink noise 4 dB above the signal: unrepaired, a path call and the
        // position changed and a byte 0xB4 in it, found alike by decoders of
        // two filters at maximum effort, and from some start offsets by one
        // decoder at normal effort.
        {"max_effort_stray_byte.wav",
         {from_hex("82a0966666aa60ae867298a44068ae92888a62406503f021373333382e38324e2f3134383138"
                   "2e3434573e642e564648")}},
        // That generator's frame in white noise at 22.05 kHz: repaired with a
        // letter of the addressee and a text byte changed and a stray byte
        // 0xCA at its end, found alike by decoders of two filters.
        {"max_effort_repaired_stray_byte.wav",
         {from_hex("82a060868c82e0a8886aa68290faae92888a624062ae92888a64406503f03a4345444842202020"
                   "203a565d57612b3336207a3f3d2b3a567b7c7d227625236767476f7e286a6254465c0a")}},
        // With treble cut: repaired with a latitude digit and the longitude's
        // point changed, found alike by decoders of two filters (normal effort
        // delivered it too).
        {"max_effort_repaired_position_two_filters.wav",
         {from_hex("82a062906272e0a0aa708ea840e6ae92888a624064ae92888a64406503f02138393535"
                   "2e33304e2f30343531352e3138573e5d3b746e304a243a437d4c553d2746537b720a")}},
        // Band-limited: unrepaired, its position as sent and binary bytes in
        // place of its text, found by two decoders of one filter; from some
        // start offsets, a bit gained shifting its text, by three decoders of
        // two filters.
        {"max_effort_unrepaired_binary_one_filter.wav",
         {from_hex("82a088a68884e08e6ca8984040eb03f021353334332e37324e2f31333233312e3638573e3267"
                   "50367b50464c57417779222b787e49335a5a72535d340a")}},
        // Pink noise 3 dB above the signal: its closing flag read as a byte,
        // the frame, its FCS and that byte passed the FCS as a frame a byte
        // longer with the first address byte changed, after a repair of one
        // weak level, at either effort.
        {"repaired_through_spoilt_flag.wav",
         {from_hex("82a09c6e907060946ea694964060ae92888a62406503f021363831352e37364e2f30383932312e"
                   "3331573e576c4d2d5021505a763c347b2377")}},
        // FX.25 with 16 check bytes in white noise 6 dB below the signal:
        // read a byte within its closing flag and repaired after 603 sets
        // at normal effort, with a letter of the source call and a text byte
        // changed and its last byte gone.
        {"fx25_normal_effort_realigned_repair.wav",
         {from_hex("82a0a866acb0609a649482aa4070ae92888a62406503f03e382b2b773a5c613b")},
         true,
         "vhf1200",
         true},
        // Pink noise 1 dB below the signal: repaired at normal effort into a
        // position that opens with a control byte, with four text bytes
        // changed, on a second reading.
        {"normal_effort_repaired_control_byte.wav",
         {from_hex("82a0aa6aac8c60a86694a8404076ae92888a62406503f021343634372e39364e2f3037333337"
                   "2e3936573e6e2a6045253a7e42516f37757366353d517463214e613f6a5b585c3f2d7d47702a53"
                   "506f723b4c6e662b553a452b386d5f6a322f5b3e3033262d39203a744b65315a")}},
        // White noise at the signal's level: unrepaired, cut short on a flag
        // made by noise inside its position, at either effort.
        {"unrepaired_position_cut_short.wav",
         {from_hex("82a0829e906a6084b26aa8b48a68ae92888a62406303f021383030332e39344e2f313536"
                   "30392e3432573e374d374e7965667b3e74704a59625c2c3b3f605f41743e7549345161586b")},
         true,
         "vhf1200",
         true},
        // FX.25 with 16 check bytes in pink noise 4 dB below the signal: its
        // block, with its sixteen least reliable bytes erased, decoded at
        // maximum effort into a frame of 65 bytes, its source call changed
        // and binary from its latitude on, that passed the FCS by chance.
        {"fx25_max_effort_all_check_bytes_erased.wav",
         {from_hex("82a0706e9ea860aa64a2a2a8406eae92888a62406503f021373533342e38384e2f30343835362e"
                   "3838573e7464784f344e796760682e4e367877743c5240505934246d7d53592d62327b6a623875"
                   "236076696320602431653d4c2e6f4d26344f5724715347463f5a")}},
        // Treble lifted 8 dB, white noise: decoders of two filters at maximum
        // effort repaired it alike into a frame with its protocol byte 0x90
        // and four text bytes changed.
        {"max_effort_repaired_protocol_byte.wav",
         {from_hex("82a086868aa6e0967094404040ef03f0403036343331327a373434372e38354e5c3033363535"
                   "2e3231452d4c7b4228426f642f4f7a497c7c5927497e357d78297a22752e2a3b214e3268604c"
                   "567d4d5d4539745827505762306b34747954683371303378365b3178216062365f37674c4976"
                   "57366f70632542463b417c2b474d542c4b0a")}},
        // Pink noise 4 dB above the signal: repaired alone after 78 sets at
        // maximum effort by a filter comparing the tones' energies, sure of
        // every untried level to 0.51, with letters of both calls and a text
        // byte changed.
        {"max_effort_energy_repair_alone_address.wav",
         {from_hex("82a06ea4948260a88c648692407903f03e2241453b2054683e6f48202e2655643e6d4b342d51"
                   "5a212f3e2f3e3c7d7255755a")}},
        // Pink noise 3 dB above the signal: likewise after 48 sets, sure to
        // 0.43, with the source's last-address bit set, so that the path
        // read as an I frame's bytes.
        {"max_effort_energy_repair_alone_ssid.wav",
         {from_hex("82a0649e849c609468a2b440406aae92888a62406303f021353432392e38314e2f3137393135"
                   "2e3536573e7e317e384d534575544b7522355356605a393f7866636a566d2a3e737e357d4030"
                   "603c2b406b4b574c4f5479417826227d6a4a434b523920275a52357d5e4c")}},
        // White noise 4 dB below the signal (a step of the noise ladder):
        // repaired at normal effort by one decoder, with a path call, the
        // latitude's first digit and the longitude changed, a stray byte
        // 0xB8 in it; the sum of the decoders' readings repaired alike and
        // counted as the other filter.
        {"normal_effort_repaired_stray_byte_summed.wav",
         {from_hex("82a09aa08c666096ac6cac864072ae92888a62406303f021313533342e38374e2f3033343135"
                   "2e3834573e2c363e32614138")}},
        // White noise 5 dB above the signal (a step of the long noise
        // ladder): the sum of normal effort's readings repaired into a frame
        // with 8 bits changed in four bytes, its inverted levels 183 bits
        // apart and a stuffed bit moved, within the count.
        {"normal_effort_summed_repair_far_apart.wav",
         {from_hex("82a068aea4a4609e8e70908ab07eae92888a624064ae92888a64406503f03e267b33353d554d"
                   "63412d5362686255745868346b39332b2637616e4e245c4b265f487d6144")}},
        // Pink noise 3 dB above the signal: likewise, 8 bits changed in the
        // text after the position, the levels 109 bits apart.
        {"normal_effort_summed_repair_far_apart_text.wav",
         {from_hex("82a09eb2946860a260ac9240406aae92888a62406303f021343731362e32344e2f3038383531"
                   "2e3337573e2a2c7263627c63613c3b573d3d3030463f712f5951737927705737614e")}},
        // Pink noise 3 dB above the signal: at maximum effort a decoder's
        // reading a byte within its flags, repaired with levels 276 bits
        // apart and a stuffed bit moved, within the count, passed as a frame
        // of 47 bytes with a path call and the text garbled.
        {"max_effort_realigned_repair_far_apart.wav",
         {from_hex("82a06ab29c72608e64b240404072ae92888a624062ae92888a64406303f021373134372e3835"
                   "4e2f31363435352e3837573e30567d417941556027712f714b507d582b60342e7c36233f7235"
                   "6f69")}},
        // 300 baud, pink noise 10 dB above the signal: a repair at normal
        // effort changed a letter of the destination call, the position's
        // '!' and two of its digits, one into a binary byte.
        {"hf300_normal_effort_binary_repair.wav",
         {from_hex("82a08ea48e98608c8e6eb440406d03f021313735332e38304e2f31333033362e3631573e5620"
                   "7d454a444c6256536d7375525b4a5321515e3f724b294f305e7a")},
         true,
         "hf300"},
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
    Receiver rx(modem_config(rec.mode, maximum), rate);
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
