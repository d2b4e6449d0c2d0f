// Every sample format, channel count and buffer size through a whole link on
// the fake backend: the stream builders pick the right callbacks.

#include <gtest/gtest.h>

#include "support.hpp"

namespace corvane {
namespace {

using testing::endpoint;

class StreamFormats : public testing::FakeSound {};

// Configures both fake endpoints with one format, channel count and 8000 Hz rate, then opens a
// link on the default devices. It checks that two queued samples come out in the first two
// rendered frames, and that the first channel of captured frames arrives as one block of floats.
template <SampleFormat F>
void check_link(uint16_t channels, size_t frames) {
    SCOPED_TRACE(::testing::Message() << sample_format_name(F) << ", " << channels << " channels, "
                                      << frames << " frames");
    StreamConfig config{channels, 8000, F, std::string(sample_format_name(F))};
    auto mic = endpoint("mic", "Microphone", Flow::Capture);
    auto spk = endpoint("spk", "Speakers", Flow::Render);
    mic.config = spk.config = config;
    auto fake = std::make_shared<FakeBackend>();
    fake->set_endpoints({mic, spk});
    fake->set_default(Flow::Capture, "mic");
    fake->set_default(Flow::Render, "spk");
    use_sound_backend(fake);
    auto link = start_sound_link(DeviceOption{"", ""}, DeviceOption{"", ""}, nullptr);
    ASSERT_TRUE(link) << link.error();
    // The test expects stream 0 to be the output and stream 1 the input.
    auto output = fake->stream(0);
    auto input = fake->stream(1);
    ASSERT_TRUE(output && input);

    using T = SampleType<F>;
    ASSERT_TRUE(link->play_queue->queue_whole({0.5f, -0.25f}));
    // A channel count of zero is treated as one sample per frame.
    const size_t c = channels == 0 ? 1 : channels;
    std::vector<T> out(frames * c);
    auto now = MonoClock::now();
    ASSERT_TRUE(output->render(out.data(), out.size(), {now, now}));
    for (size_t i = 0; i < out.size(); ++i) {
        // Every channel of a frame carries that frame's sample. With 2 channels, i=3 is frame 1
        // (-0.25) and i=4 is frame 2 (silence).
        float want = i / c == 0 ? 0.5f : (i / c == 1 ? -0.25f : 0.0f);
        ASSERT_EQ(out[i], float_to_sample<F>(want)) << "sample " << i;
    }

    // The first channel of each frame is what is heard.
    std::vector<T> in(frames * c, float_to_sample<F>(0.75f));
    // The other channels hold 0.75, so any mixing of them in would change the values compared
    // below.
    for (size_t f = 0; f < frames; ++f)
        in[f * c] = float_to_sample<F>(f % 2 ? -0.5f : 0.5f);
    ASSERT_TRUE(input->capture(in.data(), in.size()));
    auto block = link->input_blocks->recv();
    ASSERT_TRUE(block);
    // One block holds all frames, 257 in the largest case.
    ASSERT_EQ(block->size(), frames);
    for (size_t f = 0; f < frames; ++f)
        ASSERT_EQ((*block)[f], f % 2 ? -0.5f : 0.5f) << "frame " << f;
}

TEST_F(StreamFormats, EveryFormatChannelCountAndBufferSize) {
    for (SampleFormat f : kAllSampleFormats)
        for (uint16_t channels : {1, 2, 6})
            for (size_t frames : {1, 2, 257})
                with_sample_format(
                    f, [&](auto tag) { check_link<decltype(tag)::value>(channels, frames); });
    // Checked once after all 27 links per format.
    EXPECT_TRUE(testing::threads_back_to(baseline));
}

}  // namespace
}  // namespace corvane
