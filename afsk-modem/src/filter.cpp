#include "afsk/filter.hpp"

#include <cmath>
#include <numbers>

#include "kernel.hpp"

namespace afsk {

// Designs odd-length, Hamming-windowed sinc low-pass filters normalised to unit DC gain, and
// supplies the dot product that every filter runs on each sample.
std::vector<float> design_lowpass(uint64_t taps, double fc) {
    // Tap counts are forced odd so there is a centre tap: 64 becomes 65, and 0 becomes 1.
    const uint64_t n = taps | 1;
    const double m = static_cast<double>(n - 1);
    const double pi = std::numbers::pi;
    std::vector<double> h(n);
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(i) - m / 2.0;
        // fc is a fraction of the sample rate, and the centre tap takes the sinc's limit, 2fc.
        const double s = d == 0.0 ? 2.0 * fc : std::sin(2.0 * pi * fc * d) / (pi * d);
        // A one-tap filter has m = 0: its window is taken as 1.
        const double w =
            m > 0.0 ? 0.54 - 0.46 * std::cos(2.0 * pi * static_cast<double>(i) / m) : 1.0;
        h[i] = s * w;
        sum += h[i];
    }
    std::vector<float> out(n);
    for (uint64_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(sum != 0.0 ? h[i] / sum : h[i]);
    return out;
}

// The filters' innermost loop: no sanitizer checks (see kernel.hpp).
AFSK_HOT_KERNEL float dot(const float* a, const float* b, size_t n) {
    // Eight independent sums, added pairwise at the end, let the lanes work in parallel. With n =
    // 19 there are two blocks of eight and a tail of three.
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t l = 0; l < 8; ++l)
            acc[l] += a[i + l] * b[i + l];
    }
    float tail = 0.0f;
    for (; i < n; ++i)
        tail += a[i] * b[i];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) + tail;
}

}  // namespace afsk
