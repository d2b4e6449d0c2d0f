#include "afsk/fx25.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include <corvane/numeric.hpp>

#include "afsk/ax25.hpp"
#include "afsk/hdlc.hpp"
#include "afsk/reed_solomon.hpp"

namespace afsk {

const std::array<Fx25Code, 11>& fx25_codes() {
    static const std::array<Fx25Code, 11> table{{
        {0x01, 0xB74DB7DF8A532F3EULL, 255, 239},
        {0x02, 0x26FF60A600CC8FDEULL, 144, 128},
        {0x03, 0xC7DC0508F3D9B09EULL, 80, 64},
        {0x04, 0x8F056EB4369660EEULL, 48, 32},
        {0x05, 0x6E260B1AC5835FAEULL, 255, 223},
        {0x06, 0xFF94DC634F1CFF4EULL, 160, 128},
        {0x07, 0x1EB7B9CDBC09C00EULL, 96, 64},
        {0x08, 0xDBF869BD2DBB1776ULL, 64, 32},
        {0x09, 0x3ADB0C13DEAE2836ULL, 255, 191},
        {0x0A, 0xAB69DB6A543188D6ULL, 192, 128},
        {0x0B, 0x4A4ABEC4A724B796ULL, 128, 64},
    }};
    return table;
}

std::string fx25_code_name(const Fx25Code& code) {
    return "RS(" + std::to_string(code.n) + "," + std::to_string(code.k) + ")";
}

void fx25_parity(const Fx25Code& code, uint8_t* block) {
    const int m = code.n - code.k;
    std::array<uint8_t, 255> full{};
    std::copy(block, block + code.k, full.begin());
    rs_encode(fx25_code(code.n, code.k), full.data(), static_cast<size_t>(255 - m), block + code.k);
}

int fx25_correct(const Fx25Code& code, uint8_t* block, const int* erasures, int erasure_count) {
    const int n = code.n;
    const int k = code.k;
    const int m = n - k;
    const int pad = 255 - n;  // zeros between the data and the check bytes
    std::array<uint8_t, 255> full{};
    std::copy(block, block + k, full.begin());
    std::copy(block + k, block + n, full.begin() + (255 - m));
    std::array<int, 255> erased;
    for (int i = 0; i < erasure_count; ++i)
        erased[i] = erasures[i] < k ? erasures[i] : erasures[i] + pad;
    const int count = rs_decode(m, full.data(), 255, erased.data(), erasure_count);
    if (count < 0) return -1;
    // A correction among the zeros that were never sent is no correction.
    for (int i = k; i < k + pad; ++i) {
        if (full[i] != 0) return -1;
    }
    std::copy(full.begin(), full.begin() + k, block);
    std::copy(full.begin() + (255 - m), full.end(), block + k);
    return count;
}

std::optional<std::vector<uint8_t>> extract_frame(const uint8_t* data, size_t k) {
    uint8_t shift = 0;
    bool open = false;
    uint32_t ones = 0;
    uint32_t bits = 0;
    uint8_t byte = 0;
    std::vector<uint8_t> frame;
    for (size_t i = 0; i < k * 8; ++i) {
        const uint32_t bit = (data[i / 8] >> (i % 8)) & 1;
        shift = static_cast<uint8_t>((bit << 7) | (shift >> 1));
        if (shift == 0x7E) {
            if (open && frame.size() > 17) {
                if (!ax25_fcs_ok(frame.data(), frame.size())) return std::nullopt;
                frame.resize(frame.size() - 2);
                return frame;
            }
            open = true;
            ones = 0;
            bits = 0;
            byte = 0;
            frame.clear();
            continue;
        }
        if (bit == 0) {
            const bool stuffed = ones == 5;
            ones = 0;
            if (!open || stuffed) continue;
        } else {
            if (++ones >= 7) return std::nullopt;
            if (!open) continue;
        }
        byte = static_cast<uint8_t>((bit << 7) | (byte >> 1));
        if (++bits == 8) {
            if (frame.size() == 512) return std::nullopt;
            frame.push_back(byte);
            bits = 0;
            byte = 0;
        }
    }
    return std::nullopt;
}

namespace {

// For each of the eight bytes of a 64-bit word and each value, the codes
// whose tag has that byte there (bit i: table entry i).
using ByteTags = std::array<std::array<uint16_t, 256>, 8>;

const ByteTags& byte_tags() {
    static const ByteTags table = [] {
        ByteTags t{};
        const auto& codes = fx25_codes();
        for (size_t c = 0; c < codes.size(); ++c) {
            for (int b = 0; b < 8; ++b)
                t[b][(codes[c].tag >> (8 * b)) & 0xFF] |= static_cast<uint16_t>(1u << c);
        }
        return t;
    }();
    return table;
}

// Bit count without relying on a popcount instruction being available.
inline int bit_count(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// The plain attempt, then attempts with more and more of the least reliable
// bytes erased; block holds the corrected block. A frame from a block whose
// fill was put back must, like one from erasures, have AX.25 addresses.
std::optional<DeliveredFrame> correct_block(const Fx25Code& code, const uint8_t* received,
                                            const float* reliability, uint32_t erasure_tries,
                                            bool fill_restored, std::array<uint8_t, 255>& block) {
    const int n = code.n;
    const int k = code.k;
    const int m = n - k;
    std::copy(received, received + n, block.begin());
    int count = fx25_correct(code, block.data(), nullptr, 0);
    if (count >= 0) {
        auto frame = extract_frame(block.data(), static_cast<size_t>(k));
        if (frame && (!fill_restored || ax25_address_ok(frame->data(), frame->size())))
            return DeliveredFrame{std::move(*frame), false, &code, count};
    }
    if (erasure_tries == 0) return std::nullopt;
    std::array<int, 255> order;
    std::iota(order.begin(), order.begin() + n, 0);
    std::stable_sort(order.begin(), order.begin() + n, [&](int a, int b) {
        return corvane::total_less(reliability[a], reliability[b]);
    });
    for (uint32_t a = 1; a <= erasure_tries; ++a) {
        // With every check byte spent on erasures any block decodes, and only
        // the FCS tells a right fill from a wrong one: among many decoders'
        // blocks one passes it by chance. A check byte kept back refuses 255
        // of 256 wrong fills.
        const int e =
            std::min(static_cast<int>(a * static_cast<uint32_t>(m) / erasure_tries), m - 1);
        std::copy(received, received + n, block.begin());
        count = fx25_correct(code, block.data(), order.data(), e);
        if (count < 0) continue;
        auto frame = extract_frame(block.data(), static_cast<size_t>(k));
        if (frame && ax25_address_ok(frame->data(), frame->size())) {
            return DeliveredFrame{std::move(*frame), false, &code, count};
        }
    }
    return std::nullopt;
}

// After its frame's closing flag a block's data bytes carry flags to the end,
// continued at whatever bit the sender's frame ended. Finds the run of flags,
// read with few wrong bits, that the data end in, and writes the flag bits
// into the bytes wholly inside it, from a byte past its start on (the frame's
// last bits may read like a flag), marking them sure. Noise there is then no
// longer an error Reed-Solomon must spend its check bytes on. False when the
// data end in no such run.
bool restore_fill(const Fx25Code& code, uint8_t* block, float* reliability) {
    constexpr uint32_t kFlagBits = 0x7E;
    // A wrong bit costs three right ones: at a wrong bit in ten the run goes
    // on, in frame bits (half of them match) it stops.
    constexpr int kRight = 1;
    constexpr int kWrong = 3;
    constexpr int kLeast = 64;  // score of eight bytes read without a wrong bit
    const int bits = code.k * 8;
    int best = kLeast - 1;
    int start = bits;
    int phase = 0;
    for (int ph = 0; ph < 8; ++ph) {
        int score = 0;
        for (int i = bits - 1; i >= 0; --i) {
            const uint32_t got = block[i / 8] >> (i % 8) & 1u;
            const uint32_t flag = kFlagBits >> ((i + ph) % 8) & 1u;
            score += got == flag ? kRight : -kWrong;
            if (score > best) {
                best = score;
                start = i;
                phase = ph;
            }
        }
    }
    if (start == bits) return false;
    const int first = (start + 8 + 7) / 8;
    for (int b = first; b < code.k; ++b) {
        uint8_t v = 0;
        for (int j = 0; j < 8; ++j)
            v |= static_cast<uint8_t>((kFlagBits >> ((b * 8 + j + phase) % 8) & 1u) << j);
        block[b] = v;
        reliability[b] = std::numeric_limits<float>::max();
    }
    return first < code.k;
}

// At 22050 Hz a decoder often slips twice in one block's fill.
constexpr int kMaxSlips = 3;

// A decoder whose bit clock slips in the fill after a frame reads one bit
// too many or too few there: the flags change phase by one bit from that
// point and every check byte after it is shifted. Finds the point where the
// flags the data end in change phase by one, and moves the bits from there
// on back into place; the bit a dropped or added one leaves unknown falls in
// the fill or is marked least sure. False when the flags show no such slip.
bool undo_slip(const Fx25Code& code, uint8_t* block, float* reliability) {
    constexpr uint32_t kFlagBits = 0x7E;
    constexpr int kRight = 1;
    constexpr int kWrong = 3;
    constexpr int kLeast = 16;  // each side: two bytes read without a wrong bit
    const int bits = code.k * 8;
    // suffix[ph][i]: score of bits i..bits-1 as flags in phase ph.
    std::array<std::array<int16_t, 255 * 8 + 1>, 8> suffix;
    int single = 0;
    for (int ph = 0; ph < 8; ++ph) {
        suffix[ph][bits] = 0;
        for (int i = bits - 1; i >= 0; --i) {
            const uint32_t got = block[i / 8] >> (i % 8) & 1u;
            const uint32_t flag = kFlagBits >> ((i + ph) % 8) & 1u;
            suffix[ph][i] =
                static_cast<int16_t>(suffix[ph][i + 1] + (got == flag ? kRight : -kWrong));
            single = std::max<int>(single, suffix[ph][i]);
        }
    }
    int best = single + kLeast;
    int at = -1;
    int shift = 0;
    for (int ph2 = 0; ph2 < 8; ++ph2) {
        for (const int d : {-1, 1}) {
            const int ph1 = (ph2 + 8 - d) % 8;
            int top = std::numeric_limits<int>::min();  // best suffix[ph1][a], a < x
            for (int x = 1; x < bits; ++x) {
                top = std::max<int>(top, suffix[ph1][x - 1]);
                const int before = top - suffix[ph1][x];
                const int after = suffix[ph2][x];
                if (before < kLeast || after < kLeast) continue;
                if (before + after > best) {
                    best = before + after;
                    at = x;
                    shift = d;
                }
            }
        }
    }
    if (at < 0) return false;
    // shift 1: the decoder dropped a bit at `at` (the phase one more after it).
    const int total = code.n * 8;
    std::array<uint8_t, 255> moved{};
    auto get = [&](int i) -> uint32_t { return block[i / 8] >> (i % 8) & 1u; };
    for (int j = 0; j < total; ++j) {
        int from = j;
        if (j >= at) from = j - shift;
        const uint32_t bit = from >= 0 && from < total ? get(from) : 0u;
        moved[j / 8] |= static_cast<uint8_t>(bit << (j % 8));
    }
    std::array<float, 255> sure;
    const int first = at / 8;
    for (int b = 0; b < code.n; ++b) {
        sure[b] = reliability[b];
        if (b >= first) {
            const int other = std::clamp(b - shift, 0, code.n - 1);
            sure[b] = std::min(reliability[b], reliability[other]);
        }
    }
    if (shift < 0) sure[code.n - 1] = -1.0f;
    std::copy(moved.begin(), moved.begin() + code.n, block);
    std::copy(sure.begin(), sure.begin() + code.n, reliability);
    return true;
}

// A complete block: corrected as read, then with the flags after its frame
// put back in place.
std::optional<DeliveredFrame> decode_block(const Fx25Code& code, const uint8_t* received,
                                           const float* reliability, uint32_t erasure_tries) {
    std::array<uint8_t, 255> block;
    if (auto frame = correct_block(code, received, reliability, erasure_tries, false, block))
        return frame;
    if (erasure_tries == 0) return std::nullopt;
    const int n = code.n;
    std::array<uint8_t, 255> filled;
    std::array<float, 255> sure;
    std::copy(received, received + n, filled.begin());
    std::copy(reliability, reliability + n, sure.begin());
    if (!restore_fill(code, filled.data(), sure.data())) return std::nullopt;
    auto frame = correct_block(code, filled.data(), sure.data(), erasure_tries, true, block);
    if (!frame) {
        std::array<uint8_t, 255> moved;
        std::array<float, 255> moved_sure;
        std::copy(received, received + n, moved.begin());
        std::copy(reliability, reliability + n, moved_sure.begin());
        for (int slips = 0;
             !frame && slips < kMaxSlips && undo_slip(code, moved.data(), moved_sure.data());
             ++slips) {
            filled = moved;
            sure = moved_sure;
            if (restore_fill(code, filled.data(), sure.data()))
                frame = correct_block(code, filled.data(), sure.data(), erasure_tries, true, block);
        }
    }
    // The flag bytes put back count as corrected too.
    if (frame) {
        frame->corrected = 0;
        for (int i = 0; i < n; ++i)
            frame->corrected += block[i] != received[i] ? 1 : 0;
    }
    return frame;
}

}  // namespace

const Fx25Memo::Entry* Fx25Memo::find(const Fx25Code* code) const {
    for (const Entry& e : recent) {
        if (e.code == code && (e.at > now ? e.at - now : now - e.at) <= near) return &e;
    }
    return nullptr;
}

void Fx25Memo::remember(const Fx25Code* code, const std::vector<uint8_t>& frame, int corrected) {
    Entry& e = recent[next];
    next = (next + 1) % recent.size();
    e.code = code;
    e.at = now;
    e.frame = frame;
    e.corrected = corrected;
}

bool fx25_bit(Decoder& d, bool bit, float c, std::vector<DeliveredFrame>& out) {
    Fx25Receiver& fx = d.fx;
    fx.tag_shift = (fx.tag_shift >> 1) | (static_cast<uint64_t>(bit) << 63);
    if (fx.block_code != nullptr) {
        const uint64_t q = fx.fx25_bits / 8;
        if (bit) fx.block[q] |= static_cast<uint8_t>(1u << (fx.fx25_bits % 8));
        fx.reliability[q] = std::min(fx.reliability[q], std::min(d.prev_conf, c));
        ++fx.fx25_bits;
        if (fx.fx25_bits % 8 == 0) ++d.activity;
        if (fx.fx25_bits == static_cast<uint64_t>(fx.block_code->n) * 8) {
            const Fx25Code& code = *fx.block_code;
            fx.block_code = nullptr;
            fx.block_end = d.bit_count;
            const uint32_t pending = fx.pending_fcs;
            fx.pending_fcs = 0;
            std::optional<DeliveredFrame> frame;
            if (const Fx25Memo::Entry* known = fx.memo ? fx.memo->find(&code) : nullptr) {
                frame = DeliveredFrame{known->frame, false, &code, known->corrected};
            } else {
                frame = decode_block(code, fx.block.data(), fx.reliability.data(), d.erasure_tries);
                if (frame && fx.memo) fx.memo->remember(&code, frame->bytes, frame->corrected);
            }
            if (frame) {
                fx.span_start = static_cast<int64_t>(fx.block_start);
                fx.span_end = static_cast<int64_t>(d.bit_count);
                out.push_back(std::move(*frame));
                return true;
            }
            d.fcs_failures += pending;
            return false;
        }
    }
    // Six wrong bits touch at most six of the eight bytes: a tag that close
    // agrees exactly in two bytes at least, which rules out nearly every
    // word before any bit is counted.
    const ByteTags& bytes = byte_tags();
    uint32_t once = 0;
    uint32_t twice = 0;
    for (int b = 0; b < 8; ++b) {
        const uint32_t m = bytes[b][(fx.tag_shift >> (8 * b)) & 0xFF];
        twice |= once & m;
        once |= m;
    }
    if (twice == 0) return false;
    const auto& codes = fx25_codes();
    for (size_t c = 0; c < codes.size(); ++c) {
        const Fx25Code& code = codes[c];
        if ((twice >> c & 1) == 0 || bit_count(code.tag ^ fx.tag_shift) >= 7) continue;
        if (fx.block_code != nullptr) {
            d.fcs_failures += fx.pending_fcs;
            fx.pending_fcs = 0;
        }
        fx.block_code = &code;
        fx.fx25_bits = 0;
        fx.block.fill(0);
        fx.reliability.fill(std::numeric_limits<float>::max());
        fx.block_start = d.bit_count;
        break;
    }
    return false;
}

}  // namespace afsk
