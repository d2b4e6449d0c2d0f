// The two command-line tools: frames to a WAV file and back.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

#include "afsk/kiss.hpp"
#include "support.hpp"
#include "temp_dir.hpp"

namespace afsk {
namespace {

// Renders each byte as two lowercase hex digits with no separator, so {0x0a, 0xff} gives "0aff";
// buf holds the two digits plus the terminating zero that snprintf writes.
std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    char buf[3];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

// Runs the command through the shell and collects everything it writes to stdout. pclose is the
// deleter, so the pipe is closed on every return. A failed popen yields an empty string, which no
// expected output matches.
std::string output_of(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0)
        out.append(buf.data(), n);
    return out;
}

// Each case encodes the same five frames with different options and decodes the result. The
// decoder must print every frame as a hex line, in order, followed by the frame count.
TEST(Tools, EncodeThenDecodeGivesTheFramesBack) {
    const corvane::test::TempDir tmp;
    const auto& dir = tmp.path();
    const auto frames = test::make_frames(5, 31, 60);
    {
        std::ofstream hex_in(dir / "frames.txt");
        for (const auto& f : frames)
            hex_in << hex(f) << "\n";
        std::ofstream kiss_in(dir / "frames.kiss", std::ios::binary);
        for (const auto& f : frames) {
            const auto k = kiss_encode_data(f);
            kiss_in.write(reinterpret_cast<const char*>(k.data()),
                          static_cast<std::streamsize>(k.size()));
        }
    }
    std::string expected;
    for (const auto& f : frames)
        expected += hex(f) + "\n";
    expected += "frames: 5\n";
    struct Case {
        std::string encode, decode;
    };
    const Case cases[] = {
        {"--rate 22050 --gap 0.1 frames.txt", ""},
        {"--profile hf300 --rate 8000 --amplitude 0.3 frames.txt", "--profile hf300"},
        {"--fx25 32 --rate 11025 --kiss frames.kiss", "--max --no-repair"},
        {"--fx25 16 --per-burst 5 frames.txt", "--no-fx25"},
    };
    for (const auto& c : cases) {
        // The tools run inside the temporary directory so that frames.txt, frames.kiss and out.wav
        // resolve there; the path is single-quoted for the shell.
        const std::string cd = "cd '" + dir.string() + "' && ";
        ASSERT_EQ(
            std::system((cd + AFSK_ENCODE + " -o out.wav " + c.encode + " 2>/dev/null").c_str()), 0)
            << c.encode;
        EXPECT_EQ(output_of(cd + AFSK_DECODE + " " + c.decode + " out.wav"), expected) << c.encode;
    }
    // A missing input file must end the decoder with a nonzero exit status.
    EXPECT_NE(std::system((std::string(AFSK_DECODE) + " /nonexistent.wav 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace afsk
