#include "core/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>

namespace corvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

// Each symbol's six bits already at their place in a group's 24 bits, one
// table per place; a byte outside the alphabet sets kBad, so one test after
// four lookups tells whether the group is whole.
constexpr uint32_t kBad = 0x1000000;
constexpr std::array<std::array<uint32_t, 256>, 4> make_placed() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int place = 0; place < 4; ++place) {
        for (int c = 0; c < 256; ++c) {
            const int v = kTable[static_cast<size_t>(c)];
            t[static_cast<size_t>(place)][static_cast<size_t>(c)] =
                v < 0 ? kBad : static_cast<uint32_t>(v) << (18 - 6 * place);
        }
    }
    return t;
}
constexpr auto kPlaced = make_placed();

// Every 12-bit value as its two symbols: three bytes are two lookups.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
    std::array<std::array<char, 2>, 4096> t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return t;
}
constexpr auto kPairs = make_pairs();

}  // namespace

std::string encode_base64(std::span<const uint8_t> bytes) {
    // Written in place: a picture or a recording is encoded at memory speed.
    std::string out(encoded_size(bytes.size()), '=');
    encode_base64_to(bytes, out.data());
    return out;
}

void encode_base64_to(std::span<const uint8_t> bytes, char* o) {
    const uint8_t* in = bytes.data();
    size_t i = 0;
    // Six bytes at a time from one eight-byte load: four 12-bit values, eight
    // symbols in one store.
    for (; i + 8 <= bytes.size(); i += 6, o += 8) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        if constexpr (std::endian::native == std::endian::little)
            w = __builtin_bswap64(w);  // the first byte in the top bits
        uint16_t p[4];
        std::memcpy(&p[0], kPairs[(w >> 52) & 0xfff].data(), 2);
        std::memcpy(&p[1], kPairs[(w >> 40) & 0xfff].data(), 2);
        std::memcpy(&p[2], kPairs[(w >> 28) & 0xfff].data(), 2);
        std::memcpy(&p[3], kPairs[(w >> 16) & 0xfff].data(), 2);
        std::memcpy(o, p, 8);
    }
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(o, kPairs[n >> 12].data(), 2);
        std::memcpy(o + 2, kPairs[n & 0xfff].data(), 2);
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t n = uint32_t{in[i]} << 16;
        if (rest == 2) n |= uint32_t{in[i + 1]} << 8;
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        o[3] = '=';
    }
}

namespace {

// The decoder; a failure's text follows `prefix`.
Result<size_t> decode_to(std::string_view text, uint8_t* const start, std::string_view prefix) {
    const size_t n = text.size();
    if (n == 0) return size_t{0};
    auto invalid = [prefix](std::string reason) {
        return fail(prefix.empty() ? std::move(reason) : std::string(prefix) + reason);
    };
    auto byte_at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    auto symbol_error = [&](size_t offset, uint8_t b) {
        return invalid(fmt::format("Invalid symbol {}, offset {}.", b, offset));
    };
    const size_t rem = n % 4;
    // A stray trailing byte (a line break, say) is named as such, not as a length fault.
    if (rem == 1 && byte_at(n - 1) != '=' && kTable[byte_at(n - 1)] < 0)
        return symbol_error(n - 1, byte_at(n - 1));

    // Every group but the last must be four plain symbols; '=' there is misplaced.
    const size_t body = n - rem - (rem == 0 ? 4 : 0);
    const auto* in = reinterpret_cast<const uint8_t*>(text.data());
    uint8_t* o = start;
    auto group = [&](size_t i) -> uint32_t {
        return kPlaced[0][in[i]] | kPlaced[1][in[i + 1]] | kPlaced[2][in[i + 2]] |
               kPlaced[3][in[i + 3]];
    };
    auto first_bad = [&](size_t i) {
        size_t k = 0;
        while (kTable[in[i + k]] >= 0)
            ++k;
        return symbol_error(i + k, in[i + k]);
    };
    // The three bytes of a group in one four-byte store while another group's
    // room follows; the last whole group is stored bytewise.
    size_t i = 0;
    for (; i + 4 < body; i += 4, o += 3) {
        const uint32_t acc = group(i);
        if (acc >= kBad) return first_bad(i);
        uint32_t word = acc << 8;  // the first byte in the top bits
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
        std::memcpy(o, &word, 4);
    }
    if (i < body) {
        const uint32_t acc = group(i);
        if (acc >= kBad) return first_bad(i);
        *o++ = static_cast<uint8_t>(acc >> 16);
        *o++ = static_cast<uint8_t>(acc >> 8);
        *o++ = static_cast<uint8_t>(acc);
    }

    // The last group of a well-formed text in one step: four symbols, or
    // symbols then padding with the spare bits clear. Anything else is
    // stepped below, which names the fault.
    if (rem == 0) {
        const uint32_t all = group(body);
        if (all < kBad) {
            *o++ = static_cast<uint8_t>(all >> 16);
            *o++ = static_cast<uint8_t>(all >> 8);
            *o++ = static_cast<uint8_t>(all);
            return static_cast<size_t>(o - start);
        }
        const uint32_t ab = kPlaced[0][in[body]] | kPlaced[1][in[body + 1]];
        if (ab < kBad) {
            const uint32_t c = kPlaced[2][in[body + 2]];
            if (c < kBad && in[body + 3] == '=' && (c & 0xc0) == 0) {
                *o++ = static_cast<uint8_t>((ab | c) >> 16);
                *o++ = static_cast<uint8_t>((ab | c) >> 8);
                return static_cast<size_t>(o - start);
            }
            if (in[body + 2] == '=' && in[body + 3] == '=' && (ab & 0xf000) == 0) {
                *o++ = static_cast<uint8_t>(ab >> 16);
                return static_cast<size_t>(o - start);
            }
        }
    }

    // The last group: symbols, then only padding.
    size_t morsels = 0, pads = 0, first_pad = 0;
    uint8_t last_symbol = 0;
    uint32_t acc = 0;
    for (size_t k = 0; body + k < n; ++k) {
        const uint8_t b = byte_at(body + k);
        if (b == '=') {
            if (k < 2) return symbol_error(body + k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) return symbol_error(body + first_pad, '=');
        const int8_t v = kTable[b];
        if (v < 0) return symbol_error(body + k, b);
        last_symbol = b;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        ++morsels;
    }
    if (morsels == 1) return invalid(fmt::format("Invalid input length: {}", body + morsels));
    if ((morsels + pads) % 4 != 0) return invalid("Invalid padding");
    const size_t whole = morsels * 6 / 8;
    const size_t spare = morsels * 6 - whole * 8;
    if (spare > 0 && (acc & ((1u << spare) - 1)) != 0) {
        return invalid(
            fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels - 1));
    }
    acc >>= spare;
    for (size_t k = whole; k > 0; --k)
        *o++ = static_cast<uint8_t>(acc >> (8 * (k - 1)));
    return static_cast<size_t>(o - start);
}

Result<Bytes> decode_bytes(std::string_view text, std::string_view prefix) {
    Bytes out(decoded_capacity(text.size()));
    auto n = decode_to(text, out.data(), prefix);
    if (!n) return std::move(n).take_error();
    out.resize(*n);
    return out;
}

constexpr std::string_view kPayloadPrefix = "invalid base64: ";

}  // namespace

Result<size_t> decode_base64_to(std::string_view text, uint8_t* out) {
    return decode_to(text, out, {});
}

Result<size_t> decode_payload_to(std::string_view text, uint8_t* out) {
    return decode_to(text, out, kPayloadPrefix);
}

Result<Bytes> decode_base64(std::string_view text) {
    return decode_bytes(text, {});
}

Result<Bytes> decode_payload(std::string_view text) {
    return decode_bytes(text, kPayloadPrefix);
}

}  // namespace corvane
