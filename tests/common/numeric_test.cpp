/*
 * Tests the numeric helpers. saturating_cast truncates toward zero and clamps to the target's
 * range, sending NaN to 0 and infinities to the bounds. saturating_round rounds halves away from
 * zero before clamping. total_less puts NaN after every number, infinity included.
 */
#include <corvane/numeric.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SaturatingCast, ClampsEveryEdge) {
    struct Case {
        double in;
        int16_t want16;
        uint32_t wantU32;
        int64_t want64;
    };
    // Values just past each range show per-type clamping: 32768 pins int16 but fits uint32 and
    // int64, and ±9.3e18 lies beyond int64's range of about ±9.22e18.
    const Case cases[] = {
        {0.0, 0, 0, 0},
        {1.9, 1, 1, 1},
        {-1.9, -1, 0, -1},
        {kNaN, 0, 0, 0},
        {kInf, INT16_MAX, UINT32_MAX, INT64_MAX},
        {-kInf, INT16_MIN, 0, INT64_MIN},
        {32767.0, INT16_MAX, 32767, 32767},
        {32768.0, INT16_MAX, 32768, 32768},
        {-32769.0, INT16_MIN, 0, -32769},
        {4294967295.0, INT16_MAX, UINT32_MAX, 4294967295},
        {4294967296.0, INT16_MAX, UINT32_MAX, 4294967296},
        {9.3e18, INT16_MAX, UINT32_MAX, INT64_MAX},
        {-9.3e18, INT16_MIN, 0, INT64_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(corvane::saturating_cast<int16_t>(c.in), c.want16) << c.in;
        EXPECT_EQ(corvane::saturating_cast<uint32_t>(c.in), c.wantU32) << c.in;
        EXPECT_EQ(corvane::saturating_cast<int64_t>(c.in), c.want64) << c.in;
    }
    // Float input works too; 255.5 truncates to 255 instead of rounding up past the range.
    EXPECT_EQ(corvane::saturating_cast<uint8_t>(255.5f), 255);
    EXPECT_EQ(corvane::saturating_cast<uint8_t>(256.0f), 255);
    EXPECT_EQ(corvane::saturating_round<int32_t>(2.5), 3);
    EXPECT_EQ(corvane::saturating_round<int32_t>(-2.5), -3);
    EXPECT_EQ(corvane::saturating_round<uint16_t>(65535.4), 65535);
    EXPECT_EQ(corvane::saturating_round<uint16_t>(65535.6), 65535);
}

TEST(TotalLess, SortsNaNLast) {
    std::vector<double> v{3.0, kNaN, -1.0, kInf, kNaN, 0.0};
    std::sort(v.begin(), v.end(), corvane::total_less<double>);
    EXPECT_EQ(v[0], -1.0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[2], 3.0);
    EXPECT_EQ(v[3], kInf);
    EXPECT_TRUE(std::isnan(v[4]) && std::isnan(v[5]));
}

}  // namespace
