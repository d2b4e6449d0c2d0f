// Pictures to send: PNG files of every colour type and depth read as 8-bit
// colour, nearest-neighbour scaling, refusals, and the prepared send.

#include <gtest/gtest.h>

#include <array>

#include "send_support.hpp"
#include "sstv/send_picture.hpp"
#include "sstv/sstv_send.hpp"

namespace corvane {
namespace {

using testing::PngSpec;

// Builds an opaque grey with the same value in all three channels, e.g. grey(85) gives 0xFF555555.
uint32_t grey(uint8_t v) {
    return 0xFF000000u | uint32_t{v} << 16 | uint32_t{v} << 8 | v;
}

// One PNG to write: the spec handed to encode_png and the pixels that read_send_png must return
// for it.
struct PngCase {
    const char* name;
    PngSpec spec;
    std::vector<uint32_t> want;  // 0xFFRRGGBB
};

// Each case is encoded, written to its own file and read back. Low depths are stretched to 0..255,
// and alpha and the low byte of 16-bit samples are dropped. grey2 packs samples 0,1,2,3 into one
// byte, and times 85 they give 0,85,170,255. grey4's 0x3F holds 3 and 15, which times 17 give 51
// and 255. In the palette+tRNS case the 4-bit indices 1 and 0 give red and blue, both opaque
// although entry 0 is fully transparent.
TEST(SendPicture, EveryColourTypeAndDepthComesOutAsEightBitColour) {
    const std::vector<PngCase> cases = {
        {"rgb8",
         {2, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, false, {10, 20, 30, 200, 100, 0}, {}, {}},
         {0xFF0A141E, 0xFFC86400}},
        {"rgba8 (alpha ignored)",
         {2,
          1,
          SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
          8,
          false,
          {1, 2, 3, 0, 250, 251, 252, 128},
          {},
          {}},
         {0xFF010203, 0xFFFAFBFC}},
        {"grey1",
         {3, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1, false, {0b10100000}, {}, {}},
         {grey(255), grey(0), grey(255)}},
        {"grey2",
         {4, 1, SPNG_COLOR_TYPE_GRAYSCALE, 2, false, {0b00011011}, {}, {}},
         {grey(0), grey(85), grey(170), grey(255)}},
        {"grey4",
         {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 4, false, {0x3F}, {}, {}},
         {grey(51), grey(255)}},
        {"grey8",
         {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, false, {7, 240}, {}, {}},
         {grey(7), grey(240)}},
        {"grey16 (high byte kept)",
         // The encoder takes 16-bit samples in the machine's byte order.
         {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, false, {0xFF, 0x12, 0x01, 0xAB}, {}, {}},
         {grey(0x12), grey(0xAB)}},
        {"grey+alpha",
         {2, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, false, {9, 0, 99, 255}, {}, {}},
         {grey(9), grey(99)}},
        {"palette",
         {3, 1, SPNG_COLOR_TYPE_INDEXED, 8, false, {2, 0, 1}, {0x112233, 0x445566, 0xA0B0C0}, {}},
         {0xFFA0B0C0, 0xFF112233, 0xFF445566}},
        {"palette+tRNS (colour kept under transparency)",
         {2, 1, SPNG_COLOR_TYPE_INDEXED, 4, false, {0x10}, {0x0000FF, 0xFF0000}, {0, 128}},
         {0xFFFF0000, 0xFF0000FF}},
        {"rgb16",
         {1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 16, false, {1, 0xFE, 2, 0x80, 3, 0x01}, {}, {}},
         {0xFFFE8001}},
    };
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    for (const auto& c : cases) {
        const auto path = dir / (std::string(c.name) + ".png");
        testing::write_file(path, testing::encode_png(c.spec));
        auto got = read_send_png(path);
        // ASSERT stops at the first unreadable case, so the got-> reads below never touch a failed
        // result.
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(got->width, c.spec.width) << c.name;
        EXPECT_EQ(got->height, c.spec.height) << c.name;
        EXPECT_EQ(got->pixels, c.want) << c.name;
    }
}

// Random colours at 13 by 11, a size that leaves the 8x8 Adam7 tiles partly filled, are written
// once plain and once interlaced, and both must read to the same pixels.
TEST(SendPicture, AnInterlacedPictureGivesTheSamePixelsAsItsTwin) {
    std::vector<uint32_t> pixels;
    uint32_t x = 12345;
    for (int i = 0; i < 13 * 11; ++i) {
        // A fixed-seed linear congruential step, so every run draws the same colours; bits 8..31
        // are kept as the 24-bit colour.
        x = x * 1103515245u + 12345u;
        pixels.push_back(x >> 8 & 0xFFFFFF);
    }
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    testing::write_file(dir / "plain.png", testing::rgb_png(13, 11, pixels));
    testing::write_file(dir / "adam7.png", testing::rgb_png(13, 11, pixels, true));
    auto plain = read_send_png(dir / "plain.png");
    auto adam7 = read_send_png(dir / "adam7.png");
    ASSERT_TRUE(plain && adam7);
    EXPECT_EQ(adam7->pixels, plain->pixels);
    // read_send_png returns opaque pixels, so the 0xRRGGBB inputs gain the 0xFF alpha byte before
    // the comparison.
    for (auto& p : pixels)
        p |= 0xFF000000u;
    EXPECT_EQ(plain->pixels, pixels);
}

// Each source pixel holds its own index, so an output value names the source pixel it was copied
// from. For 640x480 to 320x256, output (1,1) takes source row floor(1*480/256)=1 and column
// floor(1*640/320)=2, giving 642. For 3x1 to 1x4, every output is pixel 0.
TEST(SendPicture, NearestNeighbourFillsTheModeFrame) {
    struct Case {
        uint32_t sw, sh, w, h;
    };
    for (auto c :
         {Case{640, 480, 320, 256}, Case{100, 100, 320, 256}, Case{3, 1, 1, 4}, Case{7, 5, 7, 5}}) {
        SendPixels src{c.sw, c.sh, {}};
        for (uint32_t i = 0; i < c.sw * c.sh; ++i)
            src.pixels.push_back(i);
        auto out = scale_nearest(src, c.w, c.h);
        ASSERT_EQ(out.size(), size_t{c.w} * c.h);
        for (uint32_t y = 0; y < c.h; ++y) {
            for (uint32_t x = 0; x < c.w; ++x) {
                // floor(y * sh / h) by floating point, away from the integer path.
                const auto sy = static_cast<uint32_t>(std::floor(double(y) * c.sh / c.h));
                const auto sx = static_cast<uint32_t>(std::floor(double(x) * c.sw / c.w));
                ASSERT_EQ(out[y * c.w + x], sy * c.sw + sx)
                    << c.sw << "x" << c.sh << " " << x << "," << y;
            }
        }
    }
}

// Bit-at-a-time reflected CRC-32 over bytes[from..], the checksum PNG stores after each chunk; it
// starts at all ones and is inverted at the end.
uint32_t crc32_of(const std::vector<uint8_t>& bytes, size_t from) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < bytes.size(); ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// Appends one PNG chunk: the big-endian length of the data, the four type letters, the data, then
// a CRC over the type and data only, which is why it is taken from start and leaves out the length
// field.
void chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            png.push_back(static_cast<uint8_t>(v >> s));
    };
    be32(static_cast<uint32_t>(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(crc32_of(std::vector<uint8_t>(png.begin() + static_cast<ptrdiff_t>(start), png.end()), 0));
}

// The header declares the huge size but the one IDAT is only a few bytes, so the refusal has to
// come from the size in IHDR. The test also covers a file that is not a PNG and a path with no
// file, each with its own text.
TEST(SendPicture, ACraftedHugeHeaderIsRefusedBeforeAnyAllocation) {
    // 60000 x 60000 RGBA would need 14 GB; the file is a few bytes.
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The IHDR data is width and height as big-endian 32-bit values, then bit depth 8, colour type
    // 6, and zero compression, filter and interlace.
    chunk(png, "IHDR", {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60, 8, 6, 0, 0, 0});
    chunk(png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk(png, "IEND", {});
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    testing::write_file(dir / "huge.png", png);
    auto r = read_send_png(dir / "huge.png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the picture is too large");

    testing::write_file(dir / "photo.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'});
    auto jpeg = read_send_png(dir / "photo.jpg");
    ASSERT_FALSE(jpeg);
    // rfind at position 0 tests for a prefix, so the decoder's own message after the path is not
    // pinned.
    EXPECT_EQ(jpeg.error().rfind("not a picture: " + (dir / "photo.jpg").string() + ": ", 0), 0u)
        << jpeg.error();
    auto missing = read_send_png(dir / "gone.png");
    ASSERT_FALSE(missing);
    // The message ends with the system's text and error number for a missing file.
    EXPECT_EQ(missing.error(), "no picture at " + (dir / "gone.png").string() +
                                   ": No such file or directory (os error 2)");
}

// A chunk whose stored CRC does not match its bytes is damage, in a chunk
// the picture needs and in one it could do without alike.
TEST(SendPicture, AChunkWithABrokenCrcIsRefused) {
    auto png = testing::rgb_png(1, 1, {0x808080});
    std::vector<uint8_t> text;
    chunk(text, "tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
    // Offset 33 is the 8-byte signature plus the 25-byte IHDR chunk (4 length, 4 type, 13 data, 4
    // CRC).
    png.insert(png.begin() + 33, text.begin(), text.end());  // after the signature and IHDR
    struct Chunk {
        std::string type;
        size_t crc_at;
    };
    std::vector<Chunk> chunks;
    // Walks the chunks from just after the signature. Each chunk is 12 bytes of framing plus its
    // data, and its CRC sits at at + 8 + length. The four found are IHDR, the tEXt and the
    // encoder's remaining two.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 |
                                uint32_t{png[at + 2]} << 8 | png[at + 3];
        chunks.push_back({std::string(png.begin() + static_cast<ptrdiff_t>(at + 4),
                                      png.begin() + static_cast<ptrdiff_t>(at + 8)),
                          at + 8 + length});
        at += 12 + length;
    }
    ASSERT_EQ(chunks.size(), 4u);
    const test::TempDir tmp;
    const auto path = tmp.path() / "p.png";
    testing::write_file(path, png);
    // The untouched file must read, so each refusal below is due only to the flipped CRC bit.
    ASSERT_TRUE(read_send_png(path)) << "the sound picture is refused";
    for (const auto& c : chunks) {
        auto broken = png;
        // Flips the lowest bit of the CRC's first byte while the chunk's data stays as it was.
        broken[c.crc_at] ^= 0x01;
        testing::write_file(path, broken);
        auto r = read_send_png(path);
        EXPECT_FALSE(r) << c.type << " with a broken CRC was read";
        if (!r) {
            // Either of the two refusal prefixes passes, and the text after the path is not
            // pinned.
            EXPECT_TRUE(r.error().starts_with("not a picture: " + path.string() + ": ") ||
                        r.error().starts_with("could not read " + path.string() + ": "))
                << c.type << ": " << r.error();
        }
    }
}

// A 2x2 picture is prepared for Tiny, which the pixel count shows is 16 by 16, by scaling to the
// mode frame. Pixel 15 is (15,0), whose source column is floor(15*2/16)=1, the green pixel. Pixel
// 240 is (0,15), source row 1, the blue one.
TEST(SendPicture, ThePreparedSendCarriesTheModeSizeAndTheHoldRules) {
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    testing::write_file(dir / "p.png", testing::rgb_png(2, 2, {0xFF0000, 0x00FF00, 0x0000FF, 0}));
    sstv::SendOptions o;
    o.picture = "p.png";
    o.modes_json = testing::fixture_modes();
    o.mode = "Tiny";
    o.cw_id = " N0CALL ";
    // Maps a picture name to a file in the temporary folder, except "nowhere", which resolves to
    // nothing.
    auto resolve = [&](std::string_view url) -> std::optional<std::filesystem::path> {
        if (url == "nowhere") return std::nullopt;
        return dir / std::string(url);
    };
    auto plan = sstv::load_send_picture(o, resolve);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->mode.name, "Tiny");
    ASSERT_EQ(plan->pixels.size(), 16u * 16u);
    EXPECT_EQ(plan->pixels[0], 0xFFFF0000u);
    EXPECT_EQ(plan->pixels[15], 0xFF00FF00u);
    EXPECT_EQ(plan->pixels[16 * 15], 0xFF0000FFu);
    // The CW identification comes through with its spaces, not trimmed.
    EXPECT_EQ(plan->cw_id, " N0CALL ");
    EXPECT_EQ(plan->cw_hold_level, 0.1);

    o.mode = "Nope";
    EXPECT_FALSE(sstv::load_send_picture(o, resolve));
    o.mode = "Tiny";
    o.picture = "nowhere";
    // A name the resolver cannot place gives this text rather than a file error.
    EXPECT_EQ(sstv::load_send_picture(o, resolve).error(), "no picture to send");

    // Levels in (0, 1] are kept as the share, while zero, negatives, anything above 1 and NaN fall
    // back to 0.1.
    const std::array<std::pair<double, double>, 6> levels = {
        {{0, 0.1}, {1.5, 0.1}, {-0.1, 0.1}, {0.5, 0.5}, {1, 1}, {NAN, 0.1}}};
    for (auto [level, share] : levels)
        EXPECT_EQ(sstv::hold_share_of(level), share) << level;
}

}  // namespace
}  // namespace corvane
