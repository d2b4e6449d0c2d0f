// The recordings that once gave a wrong frame, another station's and our
// own, read from every start offset within a 20 ms block (a step of 49
// samples, which also meets every phase of the decimation) and in blocks of
// other sizes, at both efforts: where the blocks and the decimation fall
// decides what the decoders read, and one alignment passes by luck.
// Maximum effort reads every frame normal effort reads, at every alignment.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "corvane/wav.hpp"
#include "repair_recordings.hpp"
#include "under_ci.hpp"

namespace afsk {
namespace {

void sweep(const std::filesystem::path& dir, const test::RepairRecording& rec) {
    auto wav = corvane::read_wav_file((dir / rec.file).string());
    ASSERT_TRUE(wav.ok()) << rec.file;
    auto read = [&](size_t offset, size_t block) {
        const auto normal =
            test::read_recording(rec, wav->samples, wav->rate, false, offset, block);
        const auto maximum =
            test::read_recording(rec, wav->samples, wav->rate, true, offset, block);
        const std::string what = std::string(rec.file) + " from sample " + std::to_string(offset) +
                                 " in blocks of " + std::to_string(block);
        for (const auto& f : normal) {
            EXPECT_TRUE(std::find(maximum.begin(), maximum.end(), f) != maximum.end())
                << what << ": maximum effort missed a frame normal effort read";
        }
        if (rec.read) {
            EXPECT_TRUE(std::find(maximum.begin(), maximum.end(), rec.sent.front()) !=
                        maximum.end())
                << what << ": the frame sent was not read";
        }
    };
    const size_t block = wav->rate / 50;
    for (size_t offset = 0; offset < block; offset += 49)
        read(offset, block);
    for (size_t other : {256, 1000, 4410}) {
        for (size_t offset : {0, 49, 98, 147})
            read(offset, other);
    }
}

TEST(RepairRecordings, NoWrongFrameFromAnyStartOffsetOrBlockSize) {
    const std::filesystem::path dir = AFSK_REPAIR_FIXTURES;
    if (dir.empty() || !std::filesystem::exists(dir / "README.md"))
        CORVANE_SKIP_OR_FAIL_UNDER_CI("no recordings at '" + dir.string() + "'");
    for (const auto& rec : test::repair_recordings())
        sweep(dir, rec);
}

TEST(OwnRecordings, NoWrongFrameFromAnyStartOffsetOrBlockSize) {
    for (const auto& rec : test::own_recordings())
        sweep(AFSK_TEST_RECORDINGS, rec);
}

}  // namespace
}  // namespace afsk
