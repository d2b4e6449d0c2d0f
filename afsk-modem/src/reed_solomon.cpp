/*
 * Builds Reed-Solomon codes over GF(256) with m check bytes, encodes blocks with them and corrects
 * them. make_rs_code forms the generator whose roots are alpha^1..alpha^m. fx25_code hands out
 * three such codes, each built once. rs_encode divides the data by that generator to get the check
 * bytes. rs_decode reads a block whose first byte is the highest coefficient, computes its
 * syndromes, runs Berlekamp-Massey seeded with any erasures, finds error positions by trying every
 * byte, and fixes each one with Forney's formula.
 */
#include "afsk/reed_solomon.hpp"

#include <string>

#include "fatal.hpp"

namespace afsk {

RsCode make_rs_code(int m) {
    // Odd values of m, and values outside 2..254, are refused before any work.
    if (m < 2 || m > 254 || m % 2 != 0)
        detail::programming_error("check bytes must be even, 2..254");
    // g(x) = prod (x - alpha^i), kept leading coefficient first.
    std::vector<uint8_t> g{1};
    for (int i = 1; i <= m; ++i) {
        uint8_t root = gf::pow_alpha(static_cast<unsigned>(i));
        // This multiplies g by (x + root), since subtraction is addition in characteristic 2. Each
        // g[j] stays at position j as the x term, and its product with root lands one place lower.
        // For m = 2 the loop ends with three coefficients and g[0] = 1.
        std::vector<uint8_t> next(g.size() + 1, 0);
        for (size_t j = 0; j < g.size(); ++j) {
            next[j] ^= g[j];
            next[j + 1] ^= gf::mul(g[j], root);
        }
        g = std::move(next);
    }
    return RsCode{m, std::move(g)};
}

const RsCode& fx25_code(int n, int k) {
    // Each code is built on the first call and shared by every later call.
    static const RsCode c16 = make_rs_code(16);
    static const RsCode c32 = make_rs_code(32);
    static const RsCode c64 = make_rs_code(64);
    switch (n - k) {
        case 16:
            return c16;
        case 32:
            return c32;
        case 64:
            return c64;
        default:
            detail::programming_error("every FX.25 code has 16, 32 or 64 check bytes");
    }
}

// The caller gives check room for code.m bytes. Sending the data and then check gives a block that
// is zero at every root of the generator.
void rs_encode(const RsCode& code, const uint8_t* data, size_t k, uint8_t* check) {
    const int m = code.m;
    const uint8_t* g = code.generator.data();
    for (int i = 0; i < m; ++i)
        check[i] = 0;
    for (size_t b = 0; b < k; ++b) {
        // The register holds the remainder so far, with its highest coefficient at check[0]. The
        // feedback byte is the next data byte plus that coefficient, and g[0] = 1 needs no
        // multiply. With k = 0, check stays all zero.
        uint8_t f = data[b] ^ check[0];
        for (int i = 1; i < m; ++i)
            check[i - 1] = check[i] ^ gf::mul(f, g[i]);
        check[m - 1] = gf::mul(f, g[m]);
    }
}

namespace {

// Products by alpha^j for j = 1..64 (every FX.25 code), one table each, so
// that a step of Horner's rule is one lookup.
constexpr int kTabled = 64;
using TimesAlpha = std::array<std::array<uint8_t, 256>, kTabled + 1>;

// A 65 by 256 table, built on first use; row 0 is left zero and never read.
const TimesAlpha& times_alpha() {
    static const TimesAlpha tables = [] {
        TimesAlpha t{};
        for (int j = 1; j <= kTabled; ++j) {
            const uint8_t a = gf::pow_alpha(static_cast<unsigned>(j));
            for (int v = 0; v < 256; ++v)
                t[j][v] = gf::mul(static_cast<uint8_t>(v), a);
        }
        return t;
    }();
    return tables;
}

// S_j = block(alpha^j), j = 1..m, by Horner's rule; true when any is not zero.
bool syndromes(const uint8_t* block, int n, int m, uint8_t* s) {
    bool any = false;
    const TimesAlpha& tables = times_alpha();
    // For m above 64, the untabled branch multiplies directly.
    for (int j = 1; j <= m; ++j) {
        uint8_t v = 0;
        if (j <= kTabled) {
            const auto& times = tables[j];
            for (int i = 0; i < n; ++i)
                v = times[v] ^ block[i];
        } else {
            const uint8_t a = gf::pow_alpha(static_cast<unsigned>(j));
            for (int i = 0; i < n; ++i)
                v = gf::mul(v, a) ^ block[i];
        }
        s[j - 1] = v;
        any |= v != 0;
    }
    return any;
}

// Coefficients here are lowest first, the reverse of the block's order.
uint8_t eval(const uint8_t* poly, int degree, uint8_t x) {
    uint8_t v = 0;
    for (int i = degree; i >= 0; --i)
        v = gf::mul(v, x) ^ poly[i];
    return v;
}

}  // namespace

// Returns 0 for a block with no syndrome, the number of bytes changed after a correction, or -1
// when it cannot correct. Erasures are byte indices into block.
int rs_decode(int m, uint8_t* block, int n, const int* erasures, int erasure_count) {
    if (n < m + 1 || n > 255) {
        detail::programming_error("a block is " + std::to_string(m + 1) + "..255 bytes");
    }
    if (erasure_count > m) detail::programming_error("at most " + std::to_string(m) + " erasures");
    const int f = erasure_count;
    uint8_t s[255];
    if (!syndromes(block, n, m, s)) return 0;

    // Polynomials are kept lowest coefficient first; degrees stay <= m + 1.
    constexpr int kMax = 258;
    uint8_t lambda[kMax] = {1};
    uint8_t b[kMax] = {1};
    uint8_t t[kMax];
    int deg = 0;
    for (int e = 0; e < f; ++e) {
        // Byte p stands for the power n - 1 - p. Each pass multiplies lambda by (1 + x·z), so
        // lambda ends with degree f.
        uint8_t x = gf::pow_alpha(static_cast<unsigned>(n - 1 - erasures[e]));
        for (int i = deg + 1; i >= 1; --i)
            lambda[i] ^= gf::mul(lambda[i - 1], x);
        ++deg;
    }
    for (int i = 0; i <= deg; ++i)
        b[i] = lambda[i];
    int len = f;
    // Only m - f syndromes are left for finding unknown errors, so the loop starts at r = f with
    // length f.
    for (int r = f; r < m; ++r) {
        uint8_t delta = 0;
        for (int i = 0; i <= r && i <= m; ++i)
            delta ^= gf::mul(lambda[i], s[r - i]);
        // A zero discrepancy keeps lambda and only shifts b up one power.
        if (delta == 0) {
            for (int i = m + 1; i >= 1; --i)
                b[i] = b[i - 1];
            b[0] = 0;
            continue;
        }
        t[0] = lambda[0];
        for (int i = 1; i <= m + 1; ++i)
            t[i] = lambda[i] ^ gf::mul(delta, b[i - 1]);
        // When the register must grow, the old lambda scaled by 1/delta becomes the new b.
        if (2 * len <= r + f) {
            len = r + 1 + f - len;
            for (int i = 0; i <= m + 1; ++i)
                b[i] = gf::div(lambda[i], delta);
        } else {
            for (int i = m + 1; i >= 1; --i)
                b[i] = b[i - 1];
            b[0] = 0;
        }
        for (int i = 0; i <= m + 1; ++i)
            lambda[i] = t[i];
    }
    // Each unknown error costs two check bytes and each erasure costs one. With m = 16 and f = 4,
    // len 10 passes (20 - 4 = 16) but len 11 fails.
    if (2 * len - f > m) return -1;
    deg = 0;
    for (int i = m + 1; i >= 0; --i) {
        if (lambda[i] != 0) {
            deg = i;
            break;
        }
    }
    if (deg != len) return -1;

    int locations[255];
    int found = 0;
    for (int p = 0; p < n; ++p) {
        // alpha^(255 - e) is the inverse of alpha^e, so a root here marks byte p. Finding more
        // roots than len, or fewer, means the locator does not fit this block.
        uint8_t x_inv = gf::pow_alpha(static_cast<unsigned>(255 - (n - 1 - p)));
        if (eval(lambda, deg, x_inv) == 0) {
            if (found == len) return -1;
            locations[found++] = p;
        }
    }
    if (found != len) return -1;

    uint8_t omega[255];
    // Omega is the syndrome polynomial times lambda, cut to its first m terms.
    for (int i = 0; i < m; ++i) {
        uint8_t v = 0;
        for (int j = 0; j <= i; ++j)
            v ^= gf::mul(s[j], i - j <= deg ? lambda[i - j] : 0);
        omega[i] = v;
    }
    int count = 0;
    for (int e = 0; e < found; ++e) {
        int p = locations[e];
        uint8_t x_inv = gf::pow_alpha(static_cast<unsigned>(255 - (n - 1 - p)));
        uint8_t num = eval(omega, m - 1, x_inv);
        // Formal derivative: only odd powers survive in characteristic 2.
        uint8_t den = 0;
        uint8_t x2 = gf::mul(x_inv, x_inv);
        uint8_t pw = 1;
        for (int i = 1; i <= deg; i += 2) {
            den ^= gf::mul(lambda[i], pw);
            pw = gf::mul(pw, x2);
        }
        // A zero derivative would mean dividing by zero, so the block is given up.
        if (den == 0) return -1;
        uint8_t value = gf::div(num, den);
        block[p] ^= value;
        // An erasure whose byte was in fact right gets value 0 and is not counted.
        if (value != 0) ++count;
    }
    // A syndrome left over means the correction was false. The changes made above stay in block.
    if (syndromes(block, n, m, s)) return -1;
    return count;
}

}  // namespace afsk
