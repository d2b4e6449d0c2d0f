/*
 * Loads whole files and converts PNG pictures to and from Image, whose pixels are packed words,
 * width * height of them in row order. read_png decodes to 8-bit RGBA through spng and replaces
 * alpha with opaque. write_png unpacks to 8-bit RGB, encodes into a memory buffer and writes that
 * to the path. Each spng step runs only while err is still zero, so the context is freed on every
 * path.
 */
#pragma once
// Files and PNG pictures for the command-line tools (pkg-config: spng).

#include <spng.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <corvane/result.hpp>

namespace sstv_tools {

using corvane::fail;
using corvane::Result;

inline Result<std::vector<unsigned char>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path);
    // Reads to end of file; an empty file yields an empty vector, not a failure.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xFFRRGGBB
};

inline Result<Image> read_png(const std::string& path) {
    auto file = read_file(path);
    if (!file) return fail(file.error());
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_USE);
    // Chunk sizes, and below the decoded image size, are capped at 64 MiB, so a header claiming
    // huge dimensions cannot demand an unbounded buffer.
    spng_set_chunk_limits(ctx, 67108864, 67108864);
    spng_set_png_buffer(ctx, file->data(), file->size());
    spng_ihdr ihdr{};
    std::size_t size = 0;
    int err = spng_get_ihdr(ctx, &ihdr);
    if (err == 0) err = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    if (err == 0 && size > 67108864) err = SPNG_EOVERFLOW;
    // After an earlier error the size is still 0, so the buffer stays empty and is never decoded
    // into.
    std::vector<unsigned char> rgba(size);
    if (err == 0) err = spng_decode_image(ctx, rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    spng_ctx_free(ctx);
    if (err != 0) return fail(path + ": " + spng_strerror(err));
    Image image{ihdr.width, ihdr.height, {}};
    image.pixels.resize(static_cast<std::size_t>(ihdr.width) * ihdr.height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        // Each byte is promoted to int before shifting; the alpha byte at 4 * i + 3 is never read.
        image.pixels[i] = 0xFF000000u | rgba[4 * i] << 16 | rgba[4 * i + 1] << 8 | rgba[4 * i + 2];
    }
    return image;
}

inline corvane::Result<void> write_png(const std::string& path, const Image& image) {
    std::vector<unsigned char> rgb(image.pixels.size() * 3);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        rgb[3 * i] = static_cast<unsigned char>(image.pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<unsigned char>(image.pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<unsigned char>(image.pixels[i]);
    }
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    int err = spng_set_ihdr(ctx, &ihdr);
    if (err == 0)
        err = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t length = 0;
    // spng allocates the encoded buffer and hands it to the caller, which frees it after writing.
    void* png = err == 0 ? spng_get_png_buffer(ctx, &length, &err) : nullptr;
    spng_ctx_free(ctx);
    if (png == nullptr) return fail(path + ": " + spng_strerror(err));
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(png), static_cast<std::streamsize>(length));
    std::free(png);
    // The stream's state after the write is what reports a failure here.
    if (!out) return fail("cannot write " + path);
    return corvane::ok();
}

}  // namespace sstv_tools
