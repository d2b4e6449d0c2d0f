/*
 * Table test of fit_window. Each case gives a work area, a scale, a window position and an outer
 * size, with the inner size derived by window(). It expects the window to fit, to move with a new
 * inner size and position, or to be maximised, each with its log line. Positions at the i32
 * limits, a work area as wide as u32 allows, and huge or NaN scales check that the arithmetic
 * saturates instead of wrapping.
 */
#include "window/fit.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

using Kind = FitOutcome::Kind;
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr uint32_t kU32 = std::numeric_limits<uint32_t>::max();

struct Case {
    const char* what;
    WindowMeasure m;
    Kind kind;
    // The inner size and position are compared only for Move cases; line is the exact log text
    // expected for every kind.
    uint32_t inner_w = 0, inner_h = 0;
    int32_t x = 0, y = 0;
    const char* line = "";
};

// Decorations are 10 wide and 40 high unless a case says otherwise.
WindowMeasure window(WorkArea wa, double scale, int32_t x, int32_t y, uint32_t ow, uint32_t oh) {
    // The inner size is the outer size minus 10 by 40, floored at 0 so the unsigned subtraction
    // cannot wrap; for example 1290x840 gives 1280x800.
    return {wa, scale, x, y, ow, oh, ow > 10 ? ow - 10 : 0, oh > 40 ? oh - 40 : 0};
}

TEST(FitWindow, Table) {
    const WorkArea hd{0, 0, 1920, 1040};
    // Worked example for "partly below": y 500 plus height 840 ends at 1340, past 1040, so y
    // becomes 1040 − 840 = 200 and the size stays the same. For the smaller area, the inner size
    // becomes 1000 − 10 by 700 − 40 at the area's origin (100, 50). At scale 1.5 the minimum
    // height lies above 930 and at most at 940.
    const Case cases[] = {
        {"fits", window(hd, 1, 100, 100, 1290, 840), Kind::Fits},
        {"partly below is moved up", window(hd, 1, 100, 500, 1290, 840), Kind::Move, 1280, 800, 100,
         200, "window: 1290x840 does not fit a 1920x1040 work area; made 1290x840"},
        {"wider than the work area", window({0, 0, 1200, 1040}, 1, 50, 0, 1290, 840), Kind::Move,
         1190, 800, 0, 0, "window: 1290x840 does not fit a 1200x1040 work area; made 1200x840"},
        {"smaller work area keeps its origin", window({100, 50, 1000, 700}, 1, 0, 0, 1290, 840),
         Kind::Move, 990, 660, 100, 50,
         "window: 1290x840 does not fit a 1000x700 work area; made 1000x700"},
        {"scale 1.5 below the minimum height maximises",
         window({0, 0, 2560, 930}, 1.5, 0, 0, 1930, 1240), Kind::Maximise, 0, 0, 0, 0,
         "window: a 2560x930 work area is smaller than the window's minimum; maximised"},
        {"scale 1.5 at the minimum height", window({0, 0, 2560, 940}, 1.5, 0, 10, 1930, 1240),
         Kind::Move, 1920, 900, 0, 0,
         "window: 1930x1240 does not fit a 2560x940 work area; made 1930x940"},
        {"below the minimum width maximises", window({0, 0, 800, 1000}, 1, 0, 0, 1290, 840),
         Kind::Maximise, 0, 0, 0, 0,
         "window: a 800x1000 work area is smaller than the window's minimum; maximised"},
        {"far off the negative edge", window(hd, 1, kMin, kMin, 1290, 840), Kind::Move, 1280, 800,
         0, 0, "window: 1290x840 does not fit a 1920x1040 work area; made 1290x840"},
        {"upper bound past i32", window({kMax - 5, 0, kU32, 1040}, 1, kMax, 500, 1290, 840),
         Kind::Move, 1280, 800, kMax, 200,
         "window: 1290x840 does not fit a 4294967295x1040 work area; made 1290x840"},
        {"a huge scale saturates the minimum", window(hd, 1e12, 5000, 0, 1290, 840), Kind::Maximise,
         0, 0, 0, 0,
         "window: a 1920x1040 work area is smaller than the window's minimum; maximised"},
        {"NaN scale gives a zero minimum",
         window(hd, std::numeric_limits<double>::quiet_NaN(), 5000, 0, 1290, 840), Kind::Move, 1280,
         800, 630, 0, "window: 1290x840 does not fit a 1920x1040 work area; made 1290x840"},
    };
    for (const auto& c : cases) {
        auto out = fit_window(c.m);
        EXPECT_EQ(out.kind, c.kind) << c.what;
        EXPECT_EQ(out.line, c.line) << c.what;
        // Maximise and Fits carry no size or position to compare.
        if (c.kind != Kind::Move) continue;
        EXPECT_EQ(out.inner_width, c.inner_w) << c.what;
        EXPECT_EQ(out.inner_height, c.inner_h) << c.what;
        EXPECT_EQ(out.x, c.x) << c.what;
        EXPECT_EQ(out.y, c.y) << c.what;
    }
}

}  // namespace
}  // namespace corvane
