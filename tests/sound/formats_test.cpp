/*
 * Checks the sample conversions of the stream callbacks, one table per format. input_table feeds
 * stored samples through input_callback on a mono stream and reads the float block back from the
 * channel. output_table queues floats on a PlayQueue and reads back what output_callback wrote in
 * the stored format. The other tests cover silence filling and how output spreads each queued
 * sample over every channel of a frame. They also cover how input keeps a frame's first channel,
 * drops counted on a full channel, and the drain instant and remaining count that output_callback
 * reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "sound/stream_callbacks.hpp"

namespace corvane {
namespace {

using enum SampleFormat;
// Used both as an input and as an expected value, so rows that hold it must be compared through
// same(), since NaN never equals itself under ==.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares a converted sample with its expected value and treats two NaNs as a match. On failure
// the unary + makes 8-bit integer types print as numbers instead of as characters.
template <class T>
::testing::AssertionResult same(T got, T want) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
    }
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << +got << ", want " << +want;
}

// Stored value -> float, through the input callback of a mono stream.
template <SampleFormat F>
void input_table(std::vector<std::pair<SampleType<F>, float>> rows) {
    // Names the format in every failure message, so a failing row says which table it came from.
    SCOPED_TRACE(std::string(sample_format_name(F)));
    // Capacity 4 is enough because one callback call sends at most one block.
    auto [tx, rx] = make_channel<AudioBlock>(4);
    // The last field is the channel count, 1 here, so every stored value becomes exactly one float
    // of the block. The Counter is the drop counter that
    // AFullChannelDropsAndCountsAGoneReceiverDoesNot reads.
    InputCallbackState state{tx, std::make_shared<Counter>(0), 1};
    std::vector<SampleType<F>> stored;
    for (auto& r : rows)
        stored.push_back(r.first);
    // The whole table goes in one call, so one block with exactly rows.size() floats is expected.
    input_callback<F>(state, stored.data(), stored.size());
    auto block = rx.recv();
    // ASSERT rather than EXPECT, because the indexing below would read an empty block.
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_TRUE(same((*block)[i], rows[i].second)) << "row " << i;
}

// Queued float -> stored value, through the output callback of a mono stream.
template <SampleFormat F>
void output_table(std::vector<std::pair<float, SampleType<F>>> rows) {
    SCOPED_TRACE(std::string(sample_format_name(F)));
    // A fresh queue with one channel, so each queued float fills exactly one slot of the output
    // buffer.
    OutputCallbackState state{std::make_shared<PlayQueue>(), 1, 48000.0, 0};
    std::vector<float> queued;
    for (auto& r : rows)
        queued.push_back(r.first);
    // queue_whole queues the table as one complete burst. The output buffer below has the same
    // length, so every row is consumed in this single callback.
    ASSERT_TRUE(state.queue->queue_whole(queued));
    std::vector<SampleType<F>> out(rows.size());
    auto now = MonoClock::now();
    // Both instants are the same here; the drain tests show what a later second instant changes.
    output_callback<F>(state, out.data(), out.size(), {now, now});
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_TRUE(same(out[i], rows[i].second)) << "row " << i;
}

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The unsigned 64-bit midpoint, which input maps to 0.0 and output writes for 0.0 and NaN.
constexpr uint64_t kU64Mid = 0x8000000000000000ull;

// Signed integers divide by 2^(bits-1), so the most negative value is exactly -1.0 and the largest
// is just below 1.0: I8 127 gives 127/128 = 0.9921875. Unsigned values subtract the midpoint
// first: U8 192 gives (192-128)/128 = 0.5. For I24, 0x00FFFFFF has bit 23 set and reads as -1,
// giving -1/8388608. For 0x7F400000 the top byte is ignored and 0x400000 = 4194304 gives 0.5.
TEST(SampleFormats, InputConversions) {
    input_table<I8>({{0, 0.0f}, {127, 0.9921875f}, {-128, -1.0f}, {64, 0.5f}});
    input_table<I16>({{0, 0.0f}, {-32768, -1.0f}, {16384, 0.5f}, {32767, 32767 / 32768.0f}});
    // Only the low 24 bits count, sign-extended from bit 23.
    input_table<I24>({{0, 0.0f},
                      {8388607, 8388607 / 8388608.0f},
                      {-8388608, -1.0f},
                      {0x00FFFFFF, -1 / 8388608.0f},
                      {0x00800000, -1.0f},
                      {0x7F400000, 0.5f}});
    // Unlike the narrower formats, INT32_MAX maps to exactly 1.0f: 2147483647/2147483648 is nearer
    // to 1.0 than to any smaller float.
    input_table<I32>({{0, 0.0f}, {INT32_MIN, -1.0f}, {INT32_MAX, 1.0f}, {1 << 30, 0.5f}});
    input_table<I64>({{0, 0.0f}, {kI64Min, -1.0f}, {int64_t{1} << 62, 0.5f}});
    input_table<U8>({{128, 0.0f}, {0, -1.0f}, {255, 0.9921875f}, {192, 0.5f}});
    input_table<U16>({{32768, 0.0f}, {0, -1.0f}, {49152, 0.5f}});
    // The largest U24 value gives (16777215 - 8388608)/8388608 = 8388607/8388608, the same top
    // value as I24.
    input_table<U24>(
        {{8388608, 0.0f}, {0, -1.0f}, {12582912, 0.5f}, {16777215, 8388607 / 8388608.0f}});
    input_table<U32>({{0x80000000u, 0.0f}, {0, -1.0f}, {0xC0000000u, 0.5f}});
    input_table<U64>({{kU64Mid, 0.0f}, {0, -1.0f}, {0xC000000000000000ull, 0.5f}});
    // Float samples pass through unchanged, including NaN.
    input_table<F32>({{0.0f, 0.0f}, {0.5f, 0.5f}, {-1.0f, -1.0f}, {kNaN, kNaN}});
    // F64 is narrowed to float, so 1e300 beyond float range becomes infinity instead of being
    // clamped to 1.0.
    input_table<F64>({{0.0, 0.0f},
                      {0.5, 0.5f},
                      {1e300, std::numeric_limits<float>::infinity()},
                      {std::nan(""), kNaN}});
}

// Output scales by 2^(bits-1) and clamps to the type's range, so I8 1.0 would be 128 and stops at
// 127, while -1.0 gives -128 exactly. Unsigned types add the midpoint: U8 0.5 gives 64 + 128 =
// 192. NaN always becomes the format's silence, which is 0 for signed types and the midpoint for
// unsigned ones.
TEST(SampleFormats, OutputConversions) {
    // Rows: 0, 1.0, -1.0, 0.5, NaN, then beyond full scale both ways.
    output_table<I8>({{0, 0}, {1, 127}, {-1, -128}, {0.5f, 64}, {kNaN, 0}, {2, 127}, {-2, -128}});
    output_table<I16>(
        {{0, 0}, {1, 32767}, {-1, -32768}, {0.5f, 16384}, {kNaN, 0}, {9, 32767}, {-9, -32768}});
    // Full scale stops at the 24-bit limits instead of wrapping.
    output_table<I24>({{0, 0},
                       {1, 8388607},
                       {-1, -8388608},
                       {0.5f, 4194304},
                       {kNaN, 0},
                       {300, 8388607},
                       {-300, -8388608}});
    // ±1e30 is far outside int32 range yet still lands on the limits rather than on an arbitrary
    // converted value.
    output_table<I32>({{0, 0},
                       {1, INT32_MAX},
                       {-1, INT32_MIN},
                       {0.5f, 1 << 30},
                       {kNaN, 0},
                       {1e30f, INT32_MAX},
                       {-1e30f, INT32_MIN}});
    // 1.0 × 2^63 does not fit in int64_t, so it is clamped to kI64Max.
    output_table<I64>({{0, 0},
                       {1, kI64Max},
                       {-1, kI64Min},
                       {0.5f, int64_t{1} << 62},
                       {kNaN, 0},
                       {1e30f, kI64Max},
                       {-1e30f, kI64Min}});
    // U8 NaN writes 128, the unsigned silence, not 0.
    output_table<U8>({{0, 128}, {1, 255}, {-1, 0}, {0.5f, 192}, {kNaN, 128}, {2, 255}, {-2, 0}});
    output_table<U16>(
        {{0, 32768}, {1, 65535}, {-1, 0}, {0.5f, 49152}, {kNaN, 32768}, {2, 65535}, {-2, 0}});
    // U24 1.0 gives 8388608 + 8388608 = 16777216, which clamps to 16777215.
    output_table<U24>({{0, 8388608},
                       {1, 16777215},
                       {-1, 0},
                       {0.5f, 12582912},
                       {kNaN, 8388608},
                       {2, 16777215},
                       {-2, 0}});
    output_table<U32>({{0, 0x80000000u},
                       {1, 0xFFFFFFFFu},
                       {-1, 0},
                       {0.5f, 0xC0000000u},
                       {kNaN, 0x80000000u},
                       {2, 0xFFFFFFFFu},
                       {-2, 0}});
    output_table<U64>({{0, kU64Mid},
                       {1, kU64Max},
                       {-1, 0},
                       {0.5f, 0xC000000000000000ull},
                       {kNaN, kU64Mid},
                       {2, kU64Max},
                       {-2, 0}});
    // Float formats are not clamped: 2 stays 2.
    output_table<F32>({{0, 0}, {1, 1}, {-1, -1}, {0.5f, 0.5f}, {kNaN, kNaN}, {2, 2}});
    output_table<F64>({{0, 0}, {1, 1}, {-1, -1}, {0.5f, 0.5}, {kNaN, std::nan("")}, {2, 2}});
}

// fill_silence writes 0 for signed formats and the midpoint for unsigned ones. Only the last
// element is checked, to show the count reaches the end. The I24 buffer starts at 5 so that a
// written 0 is visible.
TEST(SampleFormats, SilenceIsZeroOrTheMidpoint) {
    uint8_t u8[3];
    fill_silence(U8, u8, 3);
    EXPECT_EQ(u8[2], 128);
    uint64_t u64[2];
    fill_silence(U64, u64, 2);
    EXPECT_EQ(u64[1], kU64Mid);
    int32_t i24[2] = {5, 5};
    fill_silence(I24, i24, 2);
    EXPECT_EQ(i24[1], 0);
}

// Each queued sample is written to every channel of one frame. With 2 channels and 6 slots, the
// three samples fill three frames.
TEST(OutputCallback, EverySampleOnEveryChannelAndThePartialFrame) {
    struct Case {
        uint16_t channels;
        size_t buffer;
        std::vector<float> want;
    };
    // With 6 channels and 12 slots only two frames fit, so the third queued sample is not written.
    const Case cases[] = {
        {2, 6, {0.25f, 0.25f, 0.5f, 0.5f, -1, -1}},
        {6, 12, {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}},
        // The trailing partial frame gets the next sample in its remaining slot.
        {2, 5, {0.25f, 0.25f, 0.5f, 0.5f, -1}},
        // Channel count 0 is taken as 1; the rest of the buffer stays silent.
        {0, 5, {0.25f, 0.5f, -1, 0, 0}},
    };
    for (const auto& c : cases) {
        // The buffer starts at 0.0, so slots the callback leaves alone read as 0 in the expected
        // vectors.
        OutputCallbackState state{std::make_shared<PlayQueue>(), c.channels, 48000.0, 0};
        ASSERT_TRUE(state.queue->queue_whole({0.25f, 0.5f, -1.0f}));
        std::vector<float> out(c.buffer, 0.0f);
        auto now = MonoClock::now();
        output_callback<F32>(state, out.data(), out.size(), {now, now});
        EXPECT_EQ(out, c.want) << c.channels << " channels";
    }
}

// The buffer is first filled with U8 silence. After the one queued sample (1.0 becomes 255), the
// remaining slots read 128, not 0.
TEST(OutputCallback, UnsignedSilenceAfterTheLastFrame) {
    OutputCallbackState state{std::make_shared<PlayQueue>(), 1, 48000.0, 0};
    ASSERT_TRUE(state.queue->queue_whole({1.0f}));
    std::vector<uint8_t> out(4);
    fill_silence(U8, out.data(), out.size());
    auto now = MonoClock::now();
    output_callback<U8>(state, out.data(), out.size(), {now, now});
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 128, 128, 128}));
}

// The two-channel I16 input has frames (16384, 1) and (-16384, 2) and a partial frame (8192). Only
// each frame's first value is kept, giving 0.5, -0.5 and 0.25.
TEST(InputCallback, FirstChannelOfEachFrameAndOfThePartialFrame) {
    auto [tx, rx] = make_channel<AudioBlock>(4);
    InputCallbackState state{tx, std::make_shared<Counter>(0), 2};
    const int16_t stereo[] = {16384, 1, -16384, 2, 8192};
    input_callback<I16>(state, stereo, 5);
    auto block = rx.recv();
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, (AudioBlock{0.5f, -0.5f, 0.25f}));
}

// Each call sends one 4-sample block. The first 256 fill the channel and the last 2 are dropped
// and counted. After rx.close() the send fails because the receiver is gone, and the counter stays
// at 2.
TEST(InputCallback, AFullChannelDropsAndCountsAGoneReceiverDoesNot) {
    auto [tx, rx] = make_channel<AudioBlock>(256);
    auto dropped = std::make_shared<Counter>(0);
    InputCallbackState state{tx, dropped, 1};
    const uint8_t silence[4] = {128, 128, 128, 128};
    for (int i = 0; i < 258; ++i)
        input_callback<U8>(state, silence, 4);
    EXPECT_EQ(rx.size(), 256u);
    EXPECT_EQ(dropped->load(), 2u);
    auto block = rx.recv();
    EXPECT_EQ(*block, AudioBlock(4, 0.0f));
    rx.close();
    input_callback<U8>(state, silence, 4);
    EXPECT_EQ(dropped->load(), 2u);
}

// 480 samples at 48000 Hz take 10 ms. The second instant lies 100 ms after the first, so the drain
// instant must fall 110 ms after now, bounded by the clock read before and after the call.
TEST(OutputCallback, DrainInstantIsNowPlusLatencyPlusWhatWasWritten) {
    using namespace std::chrono_literals;
    OutputCallbackState state{std::make_shared<PlayQueue>(), 1, 48000.0, 0};
    auto& q = *state.queue;
    ASSERT_TRUE(q.queue_whole(std::vector<float>(480, 0.1f)));  // 10 ms
    std::vector<float> out(960);
    auto before = MonoClock::now();
    output_callback<F32>(state, out.data(), out.size(), {before, before + 100ms});
    auto after = MonoClock::now();
    auto s = q.snapshot();
    ASSERT_TRUE(s.drain);
    EXPECT_GE(*s.drain - before, 110ms);
    EXPECT_LE(*s.drain - after, 110ms);
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.held, 0u);
    EXPECT_FALSE(s.active);

    // A later callback with an earlier playback instant keeps the latest one seen.
    ASSERT_TRUE(q.queue_whole(std::vector<float>(1, 0.1f)));
    // Queuing new samples clears the drain instant left by the previous burst.
    EXPECT_FALSE(q.snapshot().drain);
    auto now = MonoClock::now();
    // This call's playback instant is 1 s before now. The drain must still be at or after now, so
    // an earlier instant does not pull it back.
    output_callback<F32>(state, out.data(), out.size(), {now, now - 1s});
    s = q.snapshot();
    ASSERT_TRUE(s.drain);
    EXPECT_GE(*s.drain, now);
}

// While a pump is active the callback writes only what has been appended: slots 0-9 get 0.5 and
// slot 10 keeps its 0.0. No drain instant is set, because more may still come.
TEST(OutputCallback, APumpStillFeedingGetsNoDrainInstant) {
    OutputCallbackState state{std::make_shared<PlayQueue>(), 1, 48000.0, 0};
    auto& q = *state.queue;
    ASSERT_TRUE(q.begin_pump());
    q.append(std::vector<float>(10, 0.5f));
    std::vector<float> out(20, 0.0f);
    auto now = MonoClock::now();
    output_callback<F32>(state, out.data(), out.size(), {now, now});
    auto s = q.snapshot();
    EXPECT_FALSE(s.drain);
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.read_position, 0u);
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(out[9], 0.5f);
    EXPECT_EQ(out[10], 0.0f);

    // Finished with an empty queue: the next callback drains at once.
    q.finish_pump();
    // After finish_pump, with nothing left, this callback sets the drain and reports the queue
    // inactive and finished.
    output_callback<F32>(state, out.data(), out.size(), {now, now});
    s = q.snapshot();
    EXPECT_TRUE(s.drain);
    EXPECT_FALSE(s.active);
    EXPECT_TRUE(s.finished);
}

// What is left decides how far ahead an output may write: all of a whole
// burst, only a little of what a pump still adds to (a stop must cut it short).
TEST(OutputCallback, WhatIsLeftAndWhetherAPumpMayAddToIt) {
    struct Case {
        const char* name;
        uint16_t channels;
        bool active, finished;
        size_t queued;
        OutputWaiting want;
    };
    // samples counts output slots, that is samples left times channels. Burst: 4 slots over 2
    // channels consume 2 samples, and (10 - 2) × 2 = 16. Pump: 10 - 4 = 6, still open. Finished
    // pump: 6, closed. Pump behind: all 3 are consumed, 0, still open.
    const Case cases[] = {
        {"burst", 2, false, false, 10, {16, false}},
        {"pump", 1, true, false, 10, {6, true}},
        {"finished pump", 1, true, true, 10, {6, false}},
        {"pump behind", 1, true, false, 3, {0, true}},
        {"idle", 1, false, false, 0, {0, false}},
    };
    for (const auto& c : cases) {
        OutputCallbackState state{std::make_shared<PlayQueue>(), c.channels, 48000.0, 0};
        auto& q = *state.queue;
        if (c.active) {
            ASSERT_TRUE(q.begin_pump());
            q.append(std::vector<float>(c.queued, 0.5f));
            if (c.finished) q.finish_pump();
        } else if (c.queued > 0) {
            ASSERT_TRUE(q.queue_whole(std::vector<float>(c.queued, 0.5f)));
        }
        std::vector<float> out(4, 0.0f);
        auto now = MonoClock::now();
        const auto left = output_callback<F32>(state, out.data(), out.size(), {now, now});
        EXPECT_EQ(left.samples, c.want.samples) << c.name;
        EXPECT_EQ(left.open, c.want.open) << c.name;
    }
}

// The buffer starts at 7, not silence, to show that an idle queue writes nothing into it and sets
// no drain.
TEST(OutputCallback, IdleQueueLeavesTheBufferAlone) {
    OutputCallbackState state{std::make_shared<PlayQueue>(), 1, 48000.0, 0};
    std::vector<int16_t> out(4, 7);
    auto now = MonoClock::now();
    output_callback<I16>(state, out.data(), out.size(), {now, now});
    EXPECT_EQ(out, std::vector<int16_t>(4, 7));
    EXPECT_FALSE(state.queue->snapshot().drain);
}

}  // namespace
}  // namespace corvane
