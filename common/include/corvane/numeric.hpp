#pragma once
// Float-to-integer conversion and float ordering that stay defined for NaN
// and out-of-range values (a plain cast is undefined behaviour there).

#include <cmath>
#include <concepts>
#include <limits>

namespace corvane {

// Rounds toward zero like a cast, but clamps to I's range; NaN gives 0.
template <std::integral I, std::floating_point F>
constexpr I saturating_cast(F value) noexcept {
    if (std::isnan(value)) return I{0};
    constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
    // max() may not be representable in F; 2^digits is, and is one past max().
    constexpr F hi_exclusive = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F{2};
    if (value <= lo) return std::numeric_limits<I>::min();
    if (value >= hi_exclusive) return std::numeric_limits<I>::max();
    return static_cast<I>(value);
}

// saturating_cast of the value rounded to the nearest integer (halves away from zero).
template <std::integral I, std::floating_point F>
constexpr I saturating_round(F value) noexcept {
    return saturating_cast<I>(std::round(value));
}

// A strict weak order over floats with every NaN after every number, for sorting
// data that may hold NaN.
template <std::floating_point F>
constexpr bool total_less(F a, F b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace corvane
