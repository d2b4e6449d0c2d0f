/*
 * Decides how the main window is brought inside its monitor's work area, working from measurements
 * in physical pixels. fit_window first checks whether the outer frame already lies inside. If it
 * does not, it shrinks the frame to the work area and clamps its position. When that shrunken size
 * would fall below the minimum inner size, scaled and padded with the decorations, it asks for a
 * maximise instead.
 */
#include "window/fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "corvane/numeric.hpp"

namespace corvane {

namespace {

bool fits(const WindowMeasure& m) {
    const auto& wa = m.work_area;
    int64_t x = m.x, y = m.y;
    // Sums in 64 bits, so a position near the int32 limit plus a width cannot overflow.
    return x >= wa.x && y >= wa.y && x + m.outer_width <= int64_t{wa.x} + wa.width &&
           y + m.outer_height <= int64_t{wa.y} + wa.height;
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
    uint64_t sum = uint64_t{a} + b;
    return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

uint32_t minimum_outer(double scale, uint32_t logical, uint32_t decoration) {
    return saturating_add(saturating_round<uint32_t>(scale * logical), decoration);
}

// The outer position clamped so that `size` stays inside [origin, origin + extent].
int32_t clamp_position(int32_t pos, int32_t origin, uint32_t extent, uint32_t size) {
    // Example: origin 0, extent 1920 and size 1280 give upper 640, so x 900 becomes 640; when
    // upper exceeds the int32 range, only the lower bound at origin applies.
    int64_t upper = int64_t{origin} + extent - size;
    if (upper > std::numeric_limits<int32_t>::max()) return std::max(pos, origin);
    return static_cast<int32_t>(std::clamp<int64_t>(pos, origin, std::max<int64_t>(upper, origin)));
}

uint32_t less_or_zero(uint32_t a, uint32_t b) {
    return a > b ? a - b : 0;
}

}  // namespace

FitOutcome fit_window(const WindowMeasure& m) {
    if (fits(m)) return {};
    const auto& wa = m.work_area;
    // Decoration is outer minus inner, and zero when the inner reading is the larger.
    uint32_t deco_w = less_or_zero(m.outer_width, m.inner_width);
    uint32_t deco_h = less_or_zero(m.outer_height, m.inner_height);
    uint32_t min_w = minimum_outer(m.scale, kMinInnerWidth, deco_w);
    uint32_t min_h = minimum_outer(m.scale, kMinInnerHeight, deco_h);
    uint32_t new_w = std::min(m.outer_width, wa.width);
    uint32_t new_h = std::min(m.outer_height, wa.height);
    FitOutcome out;
    // Either shrunken side below its scaled minimum gives up on resizing and maximises, with no
    // position or inner size set.
    if (new_w < min_w || new_h < min_h) {
        out.kind = FitOutcome::Kind::Maximise;
        out.line =
            fmt::format("window: a {}x{} work area is smaller than the window's minimum; maximised",
                        wa.width, wa.height);
        return out;
    }
    out.kind = FitOutcome::Kind::Move;
    out.x = clamp_position(m.x, wa.x, wa.width, new_w);
    out.y = clamp_position(m.y, wa.y, wa.height, new_h);
    out.line = fmt::format("window: {}x{} does not fit a {}x{} work area; made {}x{}",
                           m.outer_width, m.outer_height, wa.width, wa.height, new_w, new_h);
    out.inner_width = less_or_zero(new_w, deco_w);
    out.inner_height = less_or_zero(new_h, deco_h);
    return out;
}

}  // namespace corvane
