#pragma once
// Keeping the main window inside its monitor's work area, as a pure
// computation over physical pixels; the GTK side only measures and applies.

#include <cstdint>
#include <string>

namespace corvane {

struct WorkArea {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
};

struct WindowMeasure {
    WorkArea work_area;
    double scale = 1.0;
    int32_t x = 0, y = 0;  // outer position
    uint32_t outer_width = 0, outer_height = 0;
    uint32_t inner_width = 0, inner_height = 0;
};

struct FitOutcome {
    enum class Kind { Fits, Maximise, Move } kind = Kind::Fits;
    std::string line;  // the "window: " line for standard error, empty when it fits
    uint32_t inner_width = 0, inner_height = 0;
    int32_t x = 0, y = 0;
};

inline constexpr uint32_t kMinInnerWidth = 900;
inline constexpr uint32_t kMinInnerHeight = 600;

FitOutcome fit_window(const WindowMeasure& m);

}  // namespace corvane
