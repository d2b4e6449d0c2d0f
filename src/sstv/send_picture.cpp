/*
 * Prepares pictures for sending. keep_picture_file and take_photo_file each empty their target
 * folder and then write one file named with a millisecond stamp, so a successful call leaves only
 * the new file there. read_send_png decodes a PNG with libspng into opaque 0xFFRRGGBB pixels,
 * checking its size from the header before allocating. scale_nearest then fits those pixels to a
 * mode's width and height.
 */
#include "sstv/send_picture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "core/files.hpp"
#include "core/os_error.hpp"
#include "core/owned.hpp"

namespace corvane {

namespace {

// Frees the spng context on every return path.
struct SpngFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// The answer for a picked name whose extension is not accepted.
const char* const kNotReadable =
    "That is not a picture this can read: pick a PNG, JPEG, GIF, WebP or BMP.";

// Errors are ignored, so a folder that does not exist yet is no failure.
void empty_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace

Result<SendPixels> read_send_png(const std::filesystem::path& path) {
    const std::string shown = path.string();
    // The "e" mode flag is glibc's close-on-exec.
    Owned<std::FILE, std::fclose> file(std::fopen(path.c_str(), "rbe"));
    if (!file) return fail(fmt::format("no picture at {}: {}", shown, last_os_error()));
    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
    // A null context from spng_ctx_new is reported as out of memory.
    if (!ctx) return fail(fmt::format("not a picture: {}: {}", shown, os_error_text(ENOMEM)));
    // The reader's own buffers (chunks it keeps) stay under 64 MiB.
    spng_set_chunk_limits(ctx.get(), 67108864, 67108864);
    // A chunk whose CRC does not match is damage: refuse the picture.
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    int err = spng_set_png_file(ctx.get(), file.get());
    spng_ihdr ihdr{};
    // Only the header is read here, so the size checks below run before the pixels are allocated.
    if (err == 0) err = spng_get_ihdr(ctx.get(), &ihdr);
    if (err != 0) return fail(fmt::format("not a picture: {}: {}", shown, spng_strerror(err)));

    // Everything comes out as 8-bit RGBA: grey as R = G = B, alpha ignored below.
    const uint64_t bytes = uint64_t{ihdr.width} * ihdr.height * 4;
    // The product is taken in 64 bits, so large dimensions cannot wrap. Example: 8000 x 5000 gives
    // 160,000,000 bytes, above the 134,217,728-byte limit, and is refused; zero width or height is
    // refused too.
    if (ihdr.width == 0 || ihdr.height == 0 || bytes > kMaxDecodedPictureBytes)
        return fail("the picture is too large");
    size_t size = 0;
    err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
    // The decoder's size must match width*height*4 exactly; any other value is refused.
    if (err != 0 || size != bytes) return fail("the picture is too large");
    std::vector<uint8_t> rgba(size);
    // SPNG_DECODE_TRNS folds tRNS transparency into alpha, which the packing below then drops.
    err = spng_decode_image(ctx.get(), rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    // The chunks after the pixels, to the end: their CRCs are checked too.
    if (err == 0) err = spng_decode_chunks(ctx.get());
    if (err != 0) return fail(fmt::format("could not read {}: {}", shown, spng_strerror(err)));

    SendPixels out{ihdr.width, ihdr.height, {}};
    out.pixels.resize(static_cast<size_t>(ihdr.width) * ihdr.height);
    for (size_t i = 0; i < out.pixels.size(); ++i) {
        const uint8_t* p = &rgba[4 * i];
        // Alpha is forced to 0xFF. Example: RGBA bytes 0x12,0x34,0x56,0x00 become 0xFF123456.
        out.pixels[i] = 0xFF000000u | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
    return out;
}

// Requires picture.pixels to hold width*height entries. Source row sy = y*sh/height: 3 rows scaled
// to 5 take rows 0,0,1,1,2. A zero width or height gives an empty vector, and an empty source
// gives zeros of the requested size.
std::vector<uint32_t> scale_nearest(const SendPixels& picture, uint32_t width, uint32_t height) {
    std::vector<uint32_t> out(static_cast<size_t>(width) * height);
    const uint64_t sw = picture.width;
    const uint64_t sh = picture.height;
    if (sw == 0 || sh == 0) return out;
    for (uint64_t y = 0; y < height; ++y) {
        const uint64_t sy = std::min(sh - 1, y * sh / height);
        for (uint64_t x = 0; x < width; ++x) {
            const uint64_t sx = std::min(sw - 1, x * sw / width);
            out[y * width + x] = picture.pixels[sy * sw + sx];
        }
    }
    return out;
}

Result<std::string> keep_picture_file(const std::filesystem::path& folder,
                                      const std::vector<uint8_t>& png, uint64_t millis) {
    empty_folder(folder);
    CORVANE_TRY_VOID(make_folders(folder));
    const std::string name = fmt::format("picture-{}.png", millis);
    const auto path = folder / name;
    // O_NOFOLLOW refuses a symlink placed at the name; O_TRUNC empties any file already there.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail("the picture could not be kept: " + last_os_error());
    auto written = write_all(fd, png);
    // A close error counts only when the write succeeded, so the first error is the one reported.
    if (::close(fd) != 0 && written) written = fail(last_os_error());
    if (!written) return fail("the picture could not be kept: " + written.error());
    return name;
}

Result<std::string> take_photo_file(const std::filesystem::path& folder, const std::string& path,
                                    uint64_t millis) {
    // Only the last path component decides the extension.
    const std::string file_name = std::filesystem::path(path).filename().string();
    const size_t dot = file_name.rfind('.');
    // A dot at position 0 (".png") leaves no name before the extension and is refused.
    if (dot == std::string::npos || dot == 0) return fail(kNotReadable);
    std::string ext = file_name.substr(dot + 1);
    // ASCII-only lowercasing: "Photo.JPG" gives "jpg", which also names the copy.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const char* const kAccepted[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};
    if (std::none_of(std::begin(kAccepted), std::end(kAccepted),
                     [&](const char* a) { return ext == a; }))
        return fail(kNotReadable);

    auto unreadable = [&](const std::string& why) {
        return fail(fmt::format("could not read {}: {}", path, why));
    };
    // Non-blocking, so that a FIFO or a device under the name cannot hang the copy.
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) return unreadable(last_os_error());
    // Closes the source on every return below.
    std::unique_ptr<int, void (*)(int*)> in_guard(&in, [](int* fd) { ::close(*fd); });
    struct stat st {};
    if (::fstat(in, &st) != 0) return unreadable(last_os_error());
    // The checks use the opened descriptor, so the file checked is the file that is read.
    if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kMaxPickedFileBytes)
        return unreadable("the file is too large");

    // The folder is emptied only after the source passed its checks, so a refused pick keeps the
    // previous copy.
    empty_folder(folder);
    CORVANE_TRY_VOID(make_folders(folder));
    const std::string name = fmt::format("picked-{}.{}", millis, ext);
    const auto target = folder / name;
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return unreadable(last_os_error());
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t total = 0;
    Result<void> copied = ok();
    while (copied) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            copied = fail(last_os_error());
            break;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        // A file that grows while it is read stays bounded too.
        if (total > kMaxPickedFileBytes) {
            copied = fail("the file is too large");
            break;
        }
        copied = write_all(out, std::span(buffer.data(), static_cast<size_t>(n)));
    }
    // As in keep_picture_file, a close error counts only when copying had succeeded.
    if (::close(out) != 0 && copied) copied = fail(last_os_error());
    if (!copied) return unreadable(copied.error());
    return name;
}

}  // namespace corvane
