#pragma once
// FIR design and the dot product the filters and correlators run on.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace afsk {

// Hamming-windowed sinc low-pass, unity gain at 0 Hz; cutoff in cycles per
// sample. An even tap count gains one tap.
std::vector<float> design_lowpass(uint64_t taps, double cutoff);

// Sum of a[i] * b[i]; the additions are grouped for speed.
float dot(const float* a, const float* b, size_t n);

}  // namespace afsk
