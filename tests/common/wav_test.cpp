// The WAV reader on well-formed, odd, truncated and hostile files; whole-file
// writing; the streaming writer as the recorder, the export and the modem
// capture use it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "corvane/wav.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits little-endian; the casts drop any higher bits.
void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Little-endian 32 bits written as two 16-bit halves, low half first.
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Builds a chunk: four-byte id, size, body. A negative declared writes the true size and pads an
// odd body with one zero byte. Any other declared value is written as it is, with no pad, so a
// test can claim a size the body does not have, such as 0xFFFFFFF0 for 2 bytes.
Bytes chunk(const char* id, const Bytes& body, int64_t declared = -1) {
    Bytes b(id, id + 4);
    put32(b, declared < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(declared));
    b.insert(b.end(), body.begin(), body.end());
    if (declared < 0 && body.size() % 2) b.push_back(0);
    return b;
}

// Builds a format body whose block align and byte rate come from channels and bits: 2 channels of
// 16 bits at 8000 Hz give 4 and 32000. The extensible form writes 0xFFFE as the tag and puts the
// real format in the sub-format, 40 bytes against 16.
Bytes fmt(uint32_t format, uint32_t channels, uint32_t rate, uint32_t bits,
          bool extensible = false) {
    Bytes b;
    put16(b, extensible ? 0xFFFE : format);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, channels * bits / 8);
    put16(b, bits);
    if (extensible) {
        put16(b, 22);
        put16(b, bits);
        put32(b, 0);
        put16(b, format);  // first two bytes of the sub-format identifier
        for (int i = 0; i < 14; ++i)
            b.push_back(0);
    }
    return b;
}

// The RIFF size field stays zero, so the reads built on this never depend on it.
Bytes riff(std::initializer_list<Bytes> chunks) {
    Bytes b{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const auto& c : chunks)
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

TEST(ReadWav, ReadsEveryEncodingItKnows) {
    struct Case {
        const char* what;
        Bytes file;
        std::vector<float> samples;
    };
    // Each case reads as 8000 Hz. Integers are scaled by 2^(bits-1): 0x7FFF gives 32767/32768,
    // 0x8000 gives -1, and 0x40000000 gives 0.5. Float bytes 00 00 C0 3F read as 1.5. Stereo keeps
    // the first channel of each frame and drops the trailing lone byte. Data declared past the end
    // reads what is present.
    const Case cases[] = {
        {"16-bit",
         riff({chunk("fmt ", fmt(1, 1, 8000, 16)), chunk("data", {0xFF, 0x7F, 0x00, 0x80})}),
         {32767.0f / 32768.0f, -1.0f}},
        {"24-bit",
         riff({chunk("fmt ", fmt(1, 1, 8000, 24)),
               chunk("data", {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F})}),
         {-1.0f, 8388607.0f / 8388608.0f}},
        {"32-bit",
         riff({chunk("fmt ", fmt(1, 1, 8000, 32)), chunk("data", {0, 0, 0, 0x80, 0, 0, 0, 0x40})}),
         {-1.0f, 0.5f}},
        {"float",
         riff({chunk("fmt ", fmt(3, 1, 8000, 32)),
               chunk("data", {0, 0, 0xC0, 0x3F, 0, 0, 0x80, 0xBE})}),
         {1.5f, -0.25f}},
        {"extensible 24-bit PCM",
         riff({chunk("fmt ", fmt(1, 1, 8000, 24, true)), chunk("data", {0x00, 0x00, 0x40})}),
         {0.5f}},
        {"stereo keeps the left channel, drops a partial frame",
         riff({chunk("fmt ", fmt(1, 2, 8000, 16)),
               chunk("data", {0x00, 0x40, 0xFF, 0x7F, 0x00, 0xC0, 0x00, 0x00, 0x11})}),
         {0.5f, -0.5f}},
        {"odd LIST chunk before fmt",
         riff({chunk("LIST", {1, 2, 3}), chunk("fmt ", fmt(1, 1, 8000, 16)),
               chunk("data", {0x00, 0x40})}),
         {0.5f}},
        {"empty data", riff({chunk("fmt ", fmt(1, 1, 8000, 16)), chunk("data", {})}), {}},
        {"data runs past the end",
         riff({chunk("fmt ", fmt(1, 1, 8000, 16)), chunk("data", {0x00, 0x40}, 0xFFFFFFF0)}),
         {0.5f}},
        {"later fmt replaces the earlier",
         riff({chunk("fmt ", fmt(1, 1, 4000, 8)), chunk("fmt ", fmt(1, 1, 8000, 16)),
               chunk("data", {0x00, 0x40})}),
         {0.5f}},
    };
    for (const auto& c : cases) {
        auto r = read_wav(c.file);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(r->rate, 8000u) << c.what;
        EXPECT_EQ(r->samples, c.samples) << c.what;
    }
    // A 16-bit file with empty data is 44 bytes: 12 of RIFF header, 24 of format chunk and 8 of
    // data chunk header.
    EXPECT_EQ(riff({chunk("fmt ", fmt(1, 1, 8000, 16)), chunk("data", {})}).size(), 44u);
}

TEST(ReadWav, RefusesWithAClearText) {
    const Bytes good_fmt = chunk("fmt ", fmt(1, 1, 8000, 16));
    Bytes truncated_header = riff({good_fmt});
    truncated_header.insert(truncated_header.end(), {'d', 'a', 't'});
    Bytes short_fmt = fmt(1, 1, 8000, 16);
    short_fmt.resize(10);
    struct Case {
        const char* what;
        Bytes file;
        const char* message;
    };
    // Bad magic gives 'not a WAV file'. Anything that leaves no data chunk reachable gives the
    // no-audio text, including a header cut off or a LIST size jumping beyond the end. A format
    // chunk under 16 bytes, or declared 16 but cut by the end, is too short. 8-, 12- and 64-bit
    // float and A-law are refused as unknown encodings.
    const Case cases[] = {
        {"too short", {'R', 'I', 'F', 'F'}, "not a WAV file"},
        {"not RIFF", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not a WAV file"},
        {"not WAVE", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "not a WAV file"},
        {"no chunk", riff({}), "the WAV file has no audio in it"},
        {"no data chunk", riff({good_fmt}), "the WAV file has no audio in it"},
        {"ends inside a chunk header", truncated_header, "the WAV file has no audio in it"},
        {"huge chunk size skips past the end",
         riff({chunk("LIST", {1, 2}, 0xFFFFFFFF), good_fmt, chunk("data", {0, 0})}),
         "the WAV file has no audio in it"},
        {"short format chunk", riff({chunk("fmt ", short_fmt), chunk("data", {0, 0})}),
         "the WAV format chunk is too short"},
        {"format cut by the end of the file", riff({chunk("fmt ", {1, 0, 1, 0}, 16)}),
         "the WAV format chunk is too short"},
        {"data before format", riff({chunk("data", {0, 0}), good_fmt}),
         "WAV data before its format"},
        {"no channels", riff({chunk("fmt ", fmt(1, 0, 8000, 16)), chunk("data", {0, 0})}),
         "the WAV format names no channels or no rate"},
        {"no rate", riff({chunk("fmt ", fmt(1, 1, 0, 16)), chunk("data", {0, 0})}),
         "the WAV format names no channels or no rate"},
        {"8-bit", riff({chunk("fmt ", fmt(1, 1, 8000, 8)), chunk("data", {0, 0})}),
         "a WAV encoding this does not read"},
        {"64-bit float", riff({chunk("fmt ", fmt(3, 1, 8000, 64)), chunk("data", {0, 0})}),
         "a WAV encoding this does not read"},
        {"A-law", riff({chunk("fmt ", fmt(6, 1, 8000, 8)), chunk("data", {0, 0})}),
         "a WAV encoding this does not read"},
        {"bits not a multiple of 8",
         riff({chunk("fmt ", fmt(1, 1, 8000, 12)), chunk("data", {0, 0})}),
         "a WAV encoding this does not read"},
    };
    for (const auto& c : cases) {
        auto r = read_wav(c.file);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.message) << c.what;
    }
}

// 64 data bytes cannot hold one frame of 65535 four-byte channels (262140 bytes), so the result is
// empty rather than a buffer sized from the headers; the rate passes through unchecked.
TEST(ReadWav, HostileSizesNeverAllocateBeyondTheFile) {
    // 65535 channels of 32-bit samples and a data size of 4 GiB in a tiny file.
    auto r = read_wav(riff(
        {chunk("fmt ", fmt(3, 65535, 0xFFFFFFFF, 32)), chunk("data", Bytes(64, 0), 0xFFFFFFFF)}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->samples.empty());
    EXPECT_EQ(r->rate, 0xFFFFFFFFu);
}

// 0.5 gives 16383 and -0.5 gives -16383, so scaled values truncate toward zero; ±2.0 clamp to
// ±32767 and NaN gives 0.
TEST(WriteWav, SamplesAndHeader) {
    EXPECT_EQ(wav16_sample(2.0f), 32767);
    EXPECT_EQ(wav16_sample(-2.0f), -32767);
    EXPECT_EQ(wav16_sample(0.5f), 16383);
    EXPECT_EQ(wav16_sample(-0.5f), -16383);
    EXPECT_EQ(wav16_sample(std::nanf("")), 0);

    const std::vector<float> samples{0.0f, 0.5f, -1.0f, 1.0f};
    const Bytes file = encode_wav16(samples, 48000);
    // Four samples take 8 bytes after the 44-byte header, and the RIFF size is 36 plus the data
    // bytes.
    ASSERT_EQ(file.size(), 44u + 8u);
    const Bytes expected_header = riff({chunk("fmt ", fmt(1, 1, 48000, 16))});
    // The comparison starts at byte 8 to skip the RIFF size that riff() leaves zero.
    EXPECT_TRUE(std::equal(expected_header.begin() + 8, expected_header.end(), file.begin() + 8));
    EXPECT_EQ(file[4] | file[5] << 8, 36 + 8);
    EXPECT_EQ(file[40] | file[41] << 8, 8);
    EXPECT_EQ(std::memcmp(file.data() + 36, "data", 4), 0);
    auto back = read_wav(file);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->rate, 48000u);
    ASSERT_EQ(back->samples.size(), 4u);
    // Reading divides by 32768, so the 16383 written for 0.5 comes back slightly under it, and
    // -1.0 comes back as -32767/32768.
    EXPECT_FLOAT_EQ(back->samples[1], 16383.0f / 32768.0f);
    EXPECT_FLOAT_EQ(back->samples[2], -32767.0f / 32768.0f);

    // A header for zero samples still carries the RIFF size 36 and a data size of 0.
    const auto start = wav16_header(8000, 0);
    EXPECT_EQ(start[4], 36);
    EXPECT_EQ(start[40], 0);
}

TEST(WriteWav, FilesRoundTripAndFailuresAreTexts) {
    const corvane::test::TempDir dir;
    const std::string path = (dir / "a.wav").string();
    ASSERT_TRUE(write_wav16_file(path, std::vector<float>{0.25f}, 11025).ok());
    auto r = read_wav_file(path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->rate, 11025u);
    auto w = write_wav16_file("/nonexistent-dir/x.wav", std::vector<float>{}, 8000);
    ASSERT_FALSE(w.ok());
    // Only the path prefix of the error is checked; the system text after it is not.
    EXPECT_EQ(w.error().rfind("could not write /nonexistent-dir/x.wav: ", 0), 0u);
    EXPECT_FALSE(read_wav_file("/nonexistent-dir/x.wav").ok());
}

// Reads the file as it is on disk at this moment; a path that cannot be opened gives an empty
// vector.
std::vector<unsigned char> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The top byte is cast before shifting, so a byte of 0x80 or more does not shift into int's sign
// bit.
std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// 24000 samples in two appends give data size 48000, RIFF size 48036 and a 48044-byte file. Mono
// 16-bit at 12000 Hz has byte rate 24000 and block align 2. Sample i is i*7 - 30000, so the first
// two are -30000 and -29993.
TEST(WavWriter, HeaderSizesAndSamples) {
    test::TempDir dir;
    const std::string path = (dir / "a.wav").string();
    {
        auto w = create_wav(path, 12000);
        ASSERT_TRUE(w.ok()) << w.error();
        std::vector<std::int16_t> samples(24000);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(i * 7 - 30000);
        ASSERT_TRUE(append_samples(*w, std::span(samples).first(5000)).ok());
        ASSERT_TRUE(append_samples(*w, std::span(samples).subspan(5000)).ok());
        // Until the writer finishes, the header is zero.
        std::fflush(nullptr);
        ASSERT_TRUE(finish_wav(*w).ok());
        // Finishing twice is accepted, but an append after finishing fails, and samples() still
        // reports the count.
        ASSERT_TRUE(finish_wav(*w).ok());  // a second finish answers success
        EXPECT_EQ(append_samples(*w, samples).error(), "the recording is closed");
        EXPECT_EQ(w->samples(), 24000u);
    }
    const auto bytes = read_all(path);
    ASSERT_EQ(bytes.size(), 48044u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(u32(bytes, 4), 48036u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(bytes, 16), 16u);
    EXPECT_EQ(bytes[20] | bytes[21] << 8, 1);
    EXPECT_EQ(bytes[22] | bytes[23] << 8, 1);
    EXPECT_EQ(u32(bytes, 24), 12000u);
    EXPECT_EQ(u32(bytes, 28), 24000u);
    EXPECT_EQ(bytes[32] | bytes[33] << 8, 2);
    EXPECT_EQ(bytes[34] | bytes[35] << 8, 16);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(u32(bytes, 40), 48000u);
    EXPECT_EQ(static_cast<std::int16_t>(bytes[44] | bytes[45] << 8), -30000);
    EXPECT_EQ(static_cast<std::int16_t>(bytes[46] | bytes[47] << 8), -29993);
}

// Dropping an unfinished writer finishes it, so the 44-byte file gets sizes 36 and 0. A failed
// create returns the bare system text.
TEST(WavWriter, EmptyDroppedAndFailing) {
    test::TempDir dir;
    {
        auto w = create_wav((dir / "empty.wav").string(), 8000);
        ASSERT_TRUE(w.ok());
    }  // dropping finishes
    const auto bytes = read_all((dir / "empty.wav").string());
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(u32(bytes, 4), 36u);
    EXPECT_EQ(u32(bytes, 40), 0u);

    auto missing = create_wav((dir / "no/such/folder.wav").string(), 8000);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    // The string gets an explicit length of 7, so the NUL stays inside the path and the create is
    // refused.
    EXPECT_FALSE(create_wav(std::string("a\0b.wav", 7), 8000).ok());

    // An unfinished file keeps its all-zero header while it is written.
    auto w = create_wav((dir / "open.wav").string(), 8000);
    std::vector<std::int16_t> lots(10000, 1);
    ASSERT_TRUE(append_samples(*w, lots).ok());
    const auto partial = read_all((dir / "open.wav").string());
    ASSERT_GE(partial.size(), 44u);
    // Only append has run on this writer, and the first 44 bytes on disk are zero.
    for (int i = 0; i < 44; ++i)
        EXPECT_EQ(partial[i], 0) << i;
}

// The modem capture's file: a header with zero sizes while it is written, the
// user's alone, and the host's error texts.
TEST(WavWriter, HeaderFirstPrivateFilesAndAbandoning) {
    test::TempDir dir;
    const std::string path = (dir / "capture.wav").string();
    // With these options the checks below show a zero-size header at the start, a file created
    // 0600, and errno formatted by the lambda, giving 'error 2' for a missing folder.
    const WavWriterOptions options{true, true, 0600,
                                   [](int e) { return "error " + std::to_string(e); }};
    auto w = create_wav(path, 48000, options);
    ASSERT_TRUE(w.ok()) << w.error();
    // Float samples convert as wav16_sample does: -2.0 clamps to -32767 and reads back as
    // -32767/32768.
    ASSERT_TRUE(append_samples(*w, std::vector<float>{0.5f, -2.0f}).ok());
    std::fflush(nullptr);
    auto open = read_all(path);
    ASSERT_GE(open.size(), 44u);
    const auto start = wav16_header(48000, 0);
    EXPECT_TRUE(std::equal(start.begin(), start.end(), open.begin()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(finish_wav(*w).ok());
    auto back = read_wav_file(path);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->samples.size(), 2u);
    EXPECT_FLOAT_EQ(back->samples[0], 16383.0f / 32768.0f);
    EXPECT_FLOAT_EQ(back->samples[1], -32767.0f / 32768.0f);

    // Abandoned: closed as it is, with the header of the start.
    auto left = create_wav(path, 8000, options);
    ASSERT_TRUE(left.ok());
    ASSERT_TRUE(append_samples(*left, std::vector<int16_t>(100, 7)).ok());
    // Abandoning keeps the start header: 44 bytes plus 100 two-byte samples is 244 bytes, and the
    // data size stays 0. Creating at the same path replaced the finished file.
    abandon_wav(*left);
    EXPECT_TRUE(left->closed());
    const auto kept = read_all(path);
    ASSERT_EQ(kept.size(), 244u);
    EXPECT_EQ(u32(kept, 40), 0u);

    auto missing = create_wav((dir / "no/such.wav").string(), 8000, options);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "error 2");
}

}  // namespace
}  // namespace corvane
