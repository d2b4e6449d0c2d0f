// The other station's recordings that once gave a wrong frame, read from
// every start offset within a 20 ms block (a step of 49 samples, which also
// meets every phase of the decimation) and in blocks of other sizes, at
// both efforts: where the blocks and the decimation fall decides what the
// decoders read, and one alignment passes by luck.

#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/wav.hpp"
#include "repair_recordings.hpp"
#include "under_ci.hpp"

namespace afsk {
namespace {

TEST(RepairRecordings, NoWrongFrameFromAnyStartOffsetOrBlockSize) {
    const std::filesystem::path dir = AFSK_REPAIR_FIXTURES;
    if (dir.empty() || !std::filesystem::exists(dir / "README.md"))
        CORVANE_SKIP_OR_FAIL_UNDER_CI("no recordings at '" + dir.string() + "'");
    for (const auto& rec : test::repair_recordings()) {
        auto wav = corvane::read_wav_file((dir / rec.file).string());
        ASSERT_TRUE(wav.ok()) << rec.file;
        const size_t block = wav->rate / 50;
        for (bool maximum : {false, true}) {
            for (size_t offset = 0; offset < block; offset += 49)
                test::read_recording(rec, wav->samples, wav->rate, maximum, offset, block);
            for (size_t other : {256, 1000, 4410}) {
                for (size_t offset : {0, 49, 98, 147})
                    test::read_recording(rec, wav->samples, wav->rate, maximum, offset, other);
            }
        }
    }
}

}  // namespace
}  // namespace afsk
