/*
 * Tests the WAV writer, which writes 16-bit mono samples at a given rate. create_wav opens the
 * file, append_samples adds sample blocks, and finish_wav fills in the 44-byte header's sizes. The
 * header stays all zero until the writer finishes. Finishing twice succeeds, appending after that
 * fails, and dropping an unfinished writer finishes it. Bad paths are refused with an error text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "corvane/sstv/wav.hpp"
#include "temp_dir.hpp"

using namespace corvane::sstv;

namespace {

std::vector<unsigned char> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads a little-endian 32-bit field. Only the top byte is cast, because shifting a promoted int
// left by 24 could run into its sign bit.
std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

TEST(WavWriter, HeaderSizesAndSamples) {
    corvane::test::TempDir dir;
    const std::string path = (dir / "a.wav").string();
    {
        auto w = create_wav(path, 12000);
        ASSERT_TRUE(w.ok()) << w.error();
        std::vector<std::int16_t> samples(24000);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(i * 7 - 30000);
        // The samples go in as two blocks of 5000 and 19000, so the sizes must add up across
        // appends.
        ASSERT_TRUE(append_samples(*w, std::span(samples).first(5000)).ok());
        ASSERT_TRUE(append_samples(*w, std::span(samples).subspan(5000)).ok());
        // Until the writer finishes, the header is zero.
        std::fflush(nullptr);
        ASSERT_TRUE(finish_wav(*w).ok());
        ASSERT_TRUE(finish_wav(*w).ok());  // a second finish answers success
        EXPECT_EQ(append_samples(*w, samples).error(), "the recording is closed");
        EXPECT_EQ(w->samples(), 24000u);
    }
    const auto bytes = read_all(path);
    // 24000 samples of 2 bytes each plus the 44-byte header gives 48044.
    ASSERT_EQ(bytes.size(), 48044u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // The RIFF size counts everything after its own 8 bytes: 48044 - 8 = 48036.
    EXPECT_EQ(u32(bytes, 4), 48036u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(bytes, 16), 16u);
    EXPECT_EQ(bytes[20] | bytes[21] << 8, 1);
    EXPECT_EQ(bytes[22] | bytes[23] << 8, 1);
    EXPECT_EQ(u32(bytes, 24), 12000u);
    // The byte rate is 12000 Hz times 2 bytes per sample.
    EXPECT_EQ(u32(bytes, 28), 24000u);
    EXPECT_EQ(bytes[32] | bytes[33] << 8, 2);
    EXPECT_EQ(bytes[34] | bytes[35] << 8, 16);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(u32(bytes, 40), 48000u);
    EXPECT_EQ(static_cast<std::int16_t>(bytes[44] | bytes[45] << 8), -30000);
    EXPECT_EQ(static_cast<std::int16_t>(bytes[46] | bytes[47] << 8), -29993);
}

TEST(WavWriter, EmptyDroppedAndFailing) {
    corvane::test::TempDir dir;
    {
        auto w = create_wav((dir / "empty.wav").string(), 8000);
        ASSERT_TRUE(w.ok());
    }  // dropping finishes
    const auto bytes = read_all((dir / "empty.wav").string());
    // An empty recording is the bare header, with a RIFF size of 44 - 8 = 36 and a data size of 0.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(u32(bytes, 4), 36u);
    EXPECT_EQ(u32(bytes, 40), 0u);

    auto missing = create_wav((dir / "no/such/folder.wav").string(), 8000);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    // The 7-character name holds an embedded NUL, which must not be cut short and opened as "a".
    EXPECT_FALSE(create_wav(std::string("a\0b.wav", 7), 8000).ok());

    // An unfinished file keeps its all-zero header while it is written.
    auto w = create_wav((dir / "open.wav").string(), 8000);
    std::vector<std::int16_t> lots(10000, 1);
    ASSERT_TRUE(append_samples(*w, lots).ok());
    const auto partial = read_all((dir / "open.wav").string());
    ASSERT_GE(partial.size(), 44u);
    for (int i = 0; i < 44; ++i)
        EXPECT_EQ(partial[i], 0) << i;
}
