#pragma once
// Pictures to be sent: the kept copy of a picture the page made, the copy of
// a file the user picked, and the reading of either (PNG only) at a mode's
// size for a send or a sound export.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

// A decoded picture, 0xFFRRGGBB row by row.
struct SendPixels {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
};

// The most bytes a decoded picture (8-bit RGBA) may take; a larger one is
// refused from its header, before anything is allocated for it.
inline constexpr uint64_t kMaxDecodedPictureBytes = 128ull << 20;

// Reads the first frame of the PNG file at `path`: palettes, grey, low and
// 16-bit depths, transparency and interlacing come out as 8-bit colour.
// Fails with "no picture at {}: {}", "not a picture: {}: {}",
// "the picture is too large" or "could not read {}: {}".
Result<SendPixels> read_send_png(const std::filesystem::path& path);

// Nearest-neighbour scaling to width x height (the aspect is not kept).
std::vector<uint32_t> scale_nearest(const SendPixels& picture, uint32_t width, uint32_t height);

// sstv_keep_picture's file: empties `folder`, writes the bytes as
// "picture-{millis}.png" and gives the file name.
Result<std::string> keep_picture_file(const std::filesystem::path& folder,
                                      const std::vector<uint8_t>& png, uint64_t millis);

// sstv_take_photo's file: checks the extension, empties `folder`, copies a
// regular file of bounded size as "picked-{millis}.{ext}" and gives the name.
Result<std::string> take_photo_file(const std::filesystem::path& folder, const std::string& path,
                                    uint64_t millis);

// The largest file sstv_take_photo copies.
inline constexpr uint64_t kMaxPickedFileBytes = 256ull << 20;

}  // namespace corvane
