#pragma once
// Reed-Solomon over GF(2^8) (polynomial 0x11D, alpha = 2), roots alpha^1..alpha^m.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace afsk {

namespace gf {

struct Tables {
    std::array<uint8_t, 510> exp{};  // two periods: sums of logs need no reduction
    std::array<uint8_t, 256> log{};
};

constexpr Tables make_tables() {
    Tables t;
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<uint8_t>(x);
        t.exp[i + 255] = static_cast<uint8_t>(x);
        t.log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return t;
}

inline constexpr Tables kTables = make_tables();

inline uint8_t mul(uint8_t a, uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return kTables.exp[kTables.log[a] + kTables.log[b]];
}
inline uint8_t div(uint8_t a, uint8_t b) {
    if (a == 0) return 0;
    return kTables.exp[kTables.log[a] + 255 - kTables.log[b]];
}
// alpha^e for any e >= 0.
inline uint8_t pow_alpha(unsigned e) {
    return kTables.exp[e % 255];
}

}  // namespace gf

// A code of m check bytes: its generator, leading coefficient first (g0 = 1 .. gm).
struct RsCode {
    int m = 0;
    std::vector<uint8_t> generator;
};

// The generator of m check bytes; m must be even and 2..254.
RsCode make_rs_code(int m);
// The shared code object for n - k check bytes (16, 32 or 64).
const RsCode& fx25_code(int n, int k);
// Check bytes (code.m of them) over the data bytes, by the shift-register division.
void rs_encode(const RsCode& code, const uint8_t* data, size_t k, uint8_t* check);
// Corrects block (n bytes, m check bytes) in place; erasures are byte positions.
// Returns the corrected byte count, or -1 when the block cannot be corrected.
int rs_decode(int m, uint8_t* block, int n, const int* erasures, int erasure_count);

}  // namespace afsk
