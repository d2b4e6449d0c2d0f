#pragma once
// Received pictures on disk: their names, the PNG writer (written as
// "x.png.part", then renamed), and the live-preview folder.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane {

// Lower-cased; every run of characters outside a-z and 0-9 becomes one '-', none at the ends.
std::string mode_slug(std::string_view mode_name);

// "{started_at}-{slug}"
std::string picture_name(uint64_t started_at, std::string_view mode_name);

// An 8-bit RGB PNG of `lines` rows (1 when 0, never more than the pixels hold)
// from 0xAARRGGBB pixels; previews are compressed faster.
Result<void> write_picture_png(const std::filesystem::path& path, std::span<const uint32_t> pixels,
                               uint64_t width, uint64_t lines, bool preview);

// Deletes every "sstv-live-*" file of the live folder; failures are ignored.
void clear_live_folder(const std::filesystem::path& app);

}  // namespace corvane
