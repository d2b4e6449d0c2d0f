// Frames modulated and demodulated again at every profile and rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support.hpp"

namespace afsk {
namespace {

struct RoundTripCase {
    const char* mode;
    uint32_t rate;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The seed depends on the rate, so each rate decodes its own 100 frames, and the two profiles at
// the same rate get the same frames.
TEST_P(RoundTrip, HundredFramesDecodeExactly) {
    const auto& c = GetParam();
    const auto frames = test::make_frames(100, 1234 + c.rate);
    const ModemConfig config = modem_config(c.mode, false);
    Receiver rx(config, c.rate);
    const auto got = test::send_and_decode(rx, frames, c.rate);
    // Both sets compare frames by content. The info lengths i*200/99 strictly increase, so the 100
    // frames are distinct: 100 distinct seen frames, all sent, cover every sent frame, and
    // got.size() == 100 then rules out repeats.
    std::set<std::vector<uint8_t>> sent(frames.begin(), frames.end());
    std::set<std::vector<uint8_t>> seen;
    for (const auto& f : got) {
        EXPECT_TRUE(sent.count(f.bytes)) << "a frame that was never sent";
        seen.insert(f.bytes);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(got.size(), 100u);
    // The receiver's own counter must agree with what was delivered.
    EXPECT_EQ(rx.stats().frames_decoded, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    ProfilesAndRates, RoundTrip,
    ::testing::Values(RoundTripCase{"vhf1200", 8000}, RoundTripCase{"vhf1200", 11025},
                      RoundTripCase{"vhf1200", 22050}, RoundTripCase{"vhf1200", 44100},
                      RoundTripCase{"vhf1200", 48000}, RoundTripCase{"vhf1200", 96000},
                      RoundTripCase{"hf300", 8000}, RoundTripCase{"hf300", 11025},
                      RoundTripCase{"hf300", 22050}, RoundTripCase{"hf300", 44100},
                      RoundTripCase{"hf300", 48000}, RoundTripCase{"hf300", 96000}),
    [](const auto& info) {
        // Builds the test name suffix, e.g. "hf300_44100".
        return std::string(info.param.mode) + "_" + std::to_string(info.param.rate);
    });

}  // namespace
}  // namespace afsk
