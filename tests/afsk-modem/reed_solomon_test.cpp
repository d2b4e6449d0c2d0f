// Reed-Solomon arithmetic, encoder and decoder against independent references.

#include <gtest/gtest.h>

#include <random>

#include "afsk/reed_solomon.hpp"

namespace afsk {
namespace {

// Carry-less multiplication reduced by x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
uint8_t slow_mul(uint8_t a, uint8_t b) {
    // x holds a times x^i, reduced after each shift; 0x11D is the polynomial above with its x^8
    // term, so the XOR clears bit 8. r gathers x for each set bit of b.
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1 << i)) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(r);
}

// alpha^e as e multiplications by 2, each through slow_mul; e of 0 or less gives 1. For example,
// slow_pow2(8) is 0x1D, since x^8 reduces to x^4 + x^3 + x^2 + 1.
uint8_t slow_pow2(int e) {
    uint8_t v = 1;
    for (int i = 0; i < e; ++i)
        v = slow_mul(v, 2);
    return v;
}

// The codeword polynomial (first byte highest power) at x, by Horner's rule.
uint8_t slow_eval(const std::vector<uint8_t>& c, uint8_t x) {
    // An empty codeword evaluates to 0.
    uint8_t v = 0;
    for (uint8_t b : c)
        v = slow_mul(v, x) ^ b;
    return v;
}

// The strides of 7 and 5 sample 37 by 52 pairs. Division is checked only through multiplication
// back, and only for a nonzero divisor.
TEST(GaloisField, TablesAgreeWithBitwiseArithmetic) {
    EXPECT_EQ(gf::pow_alpha(8), 0x1D);
    EXPECT_EQ(gf::pow_alpha(255), 1);
    for (int a = 0; a < 256; a += 7) {
        for (int b = 0; b < 256; b += 5) {
            const auto x = static_cast<uint8_t>(a), y = static_cast<uint8_t>(b);
            ASSERT_EQ(gf::mul(x, y), slow_mul(x, y));
            if (y != 0) {
                ASSERT_EQ(gf::mul(gf::div(x, y), y), x);
            }
        }
    }
}

// With m check bytes, the generator has m+1 coefficients and a leading 1. Its roots run from
// alpha^1 to alpha^m, and alpha^(m+1) is not a root, which shows the roots start at 1, not 0.
TEST(ReedSolomon, GeneratorsHaveTheRootsAlphaOneToM) {
    for (int m : {16, 32, 64}) {
        const RsCode& c = fx25_code(255, 255 - m);
        ASSERT_EQ(c.m, m);
        ASSERT_EQ(c.generator.size(), static_cast<size_t>(m + 1));
        EXPECT_EQ(c.generator[0], 1);
        for (int i = 1; i <= m; ++i)
            EXPECT_EQ(slow_eval(c.generator, slow_pow2(i)), 0) << i;
        EXPECT_NE(slow_eval(c.generator, slow_pow2(m + 1)), 0);
    }
}

// The first k bytes are data and the n-k check bytes are written after them. A codeword is zero at
// every generator root, so decoding it without erasures corrects nothing and returns 0.
TEST(ReedSolomon, EncodedBlocksAreCodewordsOfTheShortenedCodes) {
    std::mt19937 rng(3);
    for (auto [n, k] : {std::pair{255, 239}, {48, 32}, {160, 128}, {128, 64}}) {
        std::vector<uint8_t> block(n);
        for (int i = 0; i < k; ++i)
            block[i] = static_cast<uint8_t>(rng());
        rs_encode(fx25_code(n, k), block.data(), k, block.data() + k);
        for (int j = 1; j <= n - k; ++j)
            EXPECT_EQ(slow_eval(block, slow_pow2(j)), 0);
        EXPECT_EQ(rs_decode(n - k, block.data(), n, nullptr, 0), 0);
    }
}

std::vector<uint8_t> random_codeword(std::mt19937& rng, int n, int k) {
    std::vector<uint8_t> block(n);
    for (int i = 0; i < k; ++i)
        block[i] = static_cast<uint8_t>(rng());
    rs_encode(fx25_code(n, k), block.data(), k, block.data() + k);
    return block;
}

// Shuffles 0..n-1 and keeps the first count, so no position repeats; count must not exceed n.
std::vector<int> distinct_positions(std::mt19937& rng, int n, int count) {
    std::vector<int> all(n);
    for (int i = 0; i < n; ++i)
        all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(count);
    return all;
}

TEST(ReedSolomon, CorrectsErrorsAndErasuresWithinTheBound) {
    std::mt19937 rng(11);
    struct Case {
        int n, k, errors, erasures;
    };
    // Every case keeps 2*errors + erasures within n-k. For example, {96,64,10,12} gives 20+12 =
    // 32, and {128,64,1,62} gives 2+62 = 64.
    const Case cases[] = {{255, 239, 8, 0},  {255, 239, 4, 8}, {255, 239, 0, 16}, {80, 64, 7, 2},
                          {255, 223, 16, 0}, {96, 64, 10, 12}, {255, 191, 32, 0}, {128, 64, 1, 62}};
    for (const auto& c : cases) {
        for (int trial = 0; trial < 5; ++trial) {
            const auto good = random_codeword(rng, c.n, c.k);
            auto block = good;
            const auto pos = distinct_positions(rng, c.n, c.errors + c.erasures);
            // XOR with 1..255 never leaves a byte unchanged, so every chosen position is really
            // wrong.
            for (int p : pos)
                block[p] ^= static_cast<uint8_t>(1 + rng() % 255);
            // The erased positions are the last ones of the list; they are all wrong too.
            std::vector<int> erased(pos.begin() + c.errors, pos.end());
            const int count = rs_decode(c.n - c.k, block.data(), c.n, erased.data(), c.erasures);
            // The count returned includes the erased bytes as well as the errors found.
            EXPECT_EQ(count, c.errors + c.erasures) << c.n << "," << c.k;
            EXPECT_EQ(block, good);
        }
    }
}

TEST(ReedSolomon, BeyondTheBoundNeverReturnsAWrongCorrectionSilently) {
    // Nine errors in RS(255,239): either refused, or (rarely) a different
    // codeword; never the count of a correct decode of the original.
    std::mt19937 rng(12);
    int refused = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const auto good = random_codeword(rng, 255, 239);
        auto block = good;
        for (int p : distinct_positions(rng, 255, 9))
            block[p] ^= static_cast<uint8_t>(1 + rng() % 255);
        const int count = rs_decode(16, block.data(), 255, nullptr, 0);
        if (count < 0) {
            ++refused;
        } else {
            EXPECT_NE(block, good);
            for (int j = 1; j <= 16; ++j)
                EXPECT_EQ(slow_eval(block, slow_pow2(j)), 0);
        }
    }
    // At least 35 of the 40 trials must be refused.
    EXPECT_GE(refused, 35);
}

TEST(ReedSolomonDeathTest, ProgrammingErrorsStop) {
    std::vector<uint8_t> block(255, 0);
    std::vector<int> erasures(17, 0);
    // 17 erasures is one more than the 16 check bytes.
    EXPECT_DEATH(rs_decode(16, block.data(), 255, erasures.data(), 17), "at most 16 erasures");
    // 16 bytes is below the 17-byte minimum that 16 check bytes need.
    EXPECT_DEATH(rs_decode(16, block.data(), 16, nullptr, 0), "a block is 17..255 bytes");
    EXPECT_DEATH(fx25_code(255, 250), "every FX.25 code has 16, 32 or 64 check bytes");
    EXPECT_DEATH(make_rs_code(3), "check bytes must be even, 2..254");
}

}  // namespace
}  // namespace afsk
