/*
 * Names received pictures, writes them as PNG files and clears live previews. mode_slug turns a
 * mode name into a lower-case slug, and picture_name puts the start time in front of it.
 * write_picture_png converts 0xAARRGGBB pixels to 8-bit RGB and encodes them through libspng into
 * a ".png.part" file beside the target. It then renames that file onto the target, so the final
 * name is only given to a fully written file. clear_live_folder removes only the numbered preview
 * files.
 */
#include "sstv/pictures.hpp"

#include <fmt/format.h>
#include <spng.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/files.hpp"
#include "core/os_error.hpp"
#include "core/owned.hpp"
#include "sstv/folders.hpp"

namespace corvane {

namespace {

// Lower-cases one UTF-8 character given as a code point. Only letters whose
// lower case is a-z matter to the slug, so the rest may stay as they are.
char32_t lower_ascii(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

struct SpngDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

Result<void> encode_png(std::FILE* file, const std::vector<uint8_t>& rgb, uint32_t width,
                        uint32_t rows, bool preview) {
    // SpngDeleter frees the context on every return path.
    std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return fail("out of memory");
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = rows;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    // Each step runs only if the ones before it succeeded. The first libspng error code is turned
    // into its text.
    int err = spng_set_png_file(ctx.get(), file);
    if (err == 0) err = spng_set_ihdr(ctx.get(), &ihdr);
    // Previews are shown once and replaced within a second: speed over size.
    if (err == 0) err = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, preview ? 1 : 6);
    if (err == 0 && preview)
        err = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE);
    // SPNG_ENCODE_FINALIZE also writes the end of the image, so a return of 0 leaves a complete
    // PNG in the file.
    if (err == 0)
        err = spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE);
    if (err != 0) return fail(spng_strerror(err));
    return ok();
}

}  // namespace

std::string mode_slug(std::string_view mode_name) {
    std::string out;
    // dash records that a dropped character has been seen since the last kept one. The '-' is
    // written only before the next kept character, and only when something precedes it. Example: "
    // PD 120 " gives "pd-120" and "Scottie DX" gives "scottie-dx".
    bool dash = false;
    for (size_t i = 0; i < mode_name.size(); ++i) {
        auto c = static_cast<unsigned char>(mode_name[i]);
        char32_t lc = lower_ascii(c);
        // Only ASCII bytes can be kept, and lower_ascii maps A-Z to a-z.
        bool keep = c < 0x80 && ((lc >= 'a' && lc <= 'z') || (lc >= '0' && lc <= '9'));
        if (keep) {
            if (dash && !out.empty()) out.push_back('-');
            dash = false;
            out.push_back(static_cast<char>(lc));
        } else if (c == 0xE2 && mode_name.substr(i, 3) == "\xE2\x84\xAA") {
            // KELVIN SIGN lower-cases to 'k'.
            if (dash && !out.empty()) out.push_back('-');
            dash = false;
            out.push_back('k');
            // Skips the sequence's two remaining bytes.
            i += 2;
        } else if (c == 0xC4 && mode_name.substr(i, 2) == "\xC4\xB0") {
            // LATIN CAPITAL I WITH DOT ABOVE lower-cases to 'i' and a combining dot.
            if (dash && !out.empty()) out.push_back('-');
            out.push_back('i');
            // dash is set after the 'i' because the combining dot that follows it in lower case
            // counts as a dropped character.
            dash = true;
            i += 1;
        } else {
            // Any other byte, including a stray continuation byte, is dropped and starts a dash
            // run.
            dash = true;
            // A multi-byte character is one character: skip its continuation bytes.
            while (c >= 0x80 && i + 1 < mode_name.size() &&
                   (static_cast<unsigned char>(mode_name[i + 1]) & 0xC0) == 0x80)
                ++i;
        }
    }
    return out;
}

std::string picture_name(uint64_t started_at, std::string_view mode_name) {
    return fmt::format("{}-{}", started_at, mode_slug(mode_name));
}

Result<void> write_picture_png(const std::filesystem::path& path, std::span<const uint32_t> pixels,
                               uint64_t width, uint64_t lines, bool preview) {
    std::error_code ec;
    if (path.has_parent_path()) {
        // Missing parent folders are made first, and a failure there names the folder.
        if (auto made = make_folders(path.parent_path()); !made)
            return fail(
                fmt::format("could not make {}: {}", path.parent_path().string(), made.error()));
    }
    auto temp = path;
    // "x.png" becomes "x.png.part", in the same folder as the target.
    temp.replace_extension("png.part");
    // A value of 0 for lines writes one row. Rows are then capped at the whole rows the pixels
    // hold. Example: width 320, 256 lines and 320*100+50 pixels give 100 rows.
    uint64_t rows = lines == 0 ? 1 : lines;
    // The width must fit the 32-bit PNG header field, and a width of 0 would divide by zero below.
    if (width == 0 || width > 0xFFFFFFFFu)
        return fail(
            fmt::format("could not write {}: {}", path.string(), "the picture has no width"));
    rows = std::min<uint64_t>(rows, pixels.size() / width);
    if (rows == 0)
        return fail(
            fmt::format("could not write {}: {}", path.string(), "the picture has no rows"));
    // Red comes from bits 16-23, green from bits 8-15 and blue from bits 0-7, and the top byte is
    // dropped. Example: 0xFF102030 gives 0x10, 0x20, 0x30.
    std::vector<uint8_t> rgb(width * rows * 3);
    for (size_t i = 0; i < width * rows; ++i) {
        uint32_t p = pixels[i];
        rgb[i * 3] = static_cast<uint8_t>(p >> 16);
        rgb[i * 3 + 1] = static_cast<uint8_t>(p >> 8);
        rgb[i * 3 + 2] = static_cast<uint8_t>(p);
    }
    auto failed = [&](const std::string& why) -> Result<void> {
        // Every failure after the conversion tries to remove the part file and ignores any error
        // from that.
        std::filesystem::remove(temp, ec);
        return fail(fmt::format("could not write {}: {}", path.string(), why));
    };
    {
        // Owned closes the file on early returns. On success the file is flushed and closed here,
        // so errors reported by fflush or fclose are caught; release() keeps Owned from closing it
        // a second time.
        Owned<std::FILE, std::fclose> file(std::fopen(temp.c_str(), "wb"));
        if (!file) return failed(os_error_text(errno));
        auto encoded = encode_png(file.get(), rgb, static_cast<uint32_t>(width),
                                  static_cast<uint32_t>(rows), preview);
        if (!encoded) return failed(encoded.error());
        if (std::fflush(file.get()) != 0) return failed(os_error_text(errno));
        if (std::fclose(file.release()) != 0) return failed(os_error_text(errno));
    }
    // The rename replaces an existing file of the target's name.
    std::filesystem::rename(temp, path, ec);
    if (ec) return failed(os_error_text(ec.value()));
    return ok();
}

void clear_live_folder(const std::filesystem::path& app) {
    std::error_code ec;
    // A missing or unreadable folder is skipped. Only names starting with "sstv-live-" are
    // removed, so other files in the folder stay.
    std::filesystem::directory_iterator it(sstv_area_folder(app, SstvArea::Live), ec);
    if (ec) return;
    for (const auto& entry : it) {
        auto name = entry.path().filename().string();
        if (name.size() > 9 && name.starts_with("sstv-live-"))
            std::filesystem::remove(entry.path(), ec);
    }
}

}  // namespace corvane
