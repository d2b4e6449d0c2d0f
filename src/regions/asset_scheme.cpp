/*
 * Serves region files to the app's pages. serve_region_file answers OPTIONS with CORS headers
 * only, refuses methods other than GET and HEAD, and opens the file through open_scoped_file.
 * open_scoped_file percent-decodes the path, requires the named entry to sit directly in the
 * folder (compared after realpath), and opens it without following a final link. parse_range turns
 * one Range header into a whole-file, partial or unsatisfiable answer. The open descriptor then
 * goes into the response's FileSlice, or is closed when the range cannot be met.
 */
#include "regions/asset_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace corvane::regions {

namespace fs = std::filesystem;

namespace {

constexpr char kPageOrigin[] = "corvane://localhost";

// Accepts only ASCII digits. from_chars also rejects values over the uint64 range, so an overlong
// number makes parse_range fall back to the whole file.
std::optional<uint64_t> digits(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty when realpath cannot resolve the path, and the caller treats empty as a refusal.
std::string real_path(const fs::path& p) {
    char* r = realpath(p.c_str(), nullptr);
    if (!r) return {};
    std::string out(r);
    std::free(r);
    return out;
}

SchemeResponse text_response(int status, std::string text) {
    SchemeResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

}  // namespace

// Examples on a 1000-byte file: "bytes=900-" gives Part 900 with length 100, "bytes=1000-" is
// Unsatisfiable, and "bytes=5-3" gives Whole.
RangeAnswer parse_range(std::string_view header, uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
        header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
        header.remove_suffix(1);
    if (header.size() < kUnit.size() || !equal_nocase(header.substr(0, kUnit.size()), kUnit))
        return {};
    auto spec = header.substr(kUnit.size());
    if (spec.find(',') != std::string_view::npos) return {};
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    auto first_text = spec.substr(0, dash);
    auto last_text = spec.substr(dash + 1);
    // A suffix range longer than the file is clamped to the whole file. On 1000 bytes,
    // "bytes=-5000" gives Part 0 with length 1000, and "bytes=-500" gives Part 500 with length
    // 500.
    if (first_text.empty()) {  // the last n bytes
        auto n = digits(last_text);
        if (!n) return {};
        if (*n == 0 || size == 0) return {RangeAnswer::Unsatisfiable};
        uint64_t len = std::min(*n, size);
        return {RangeAnswer::Part, size - len, len};
    }
    auto first = digits(first_text);
    if (!first) return {};
    // last starts at the file's final byte, and an explicit end is clamped to it. "bytes=900-5000"
    // on 1000 bytes gives 900 to 999. An end below the start makes the header ignored rather than
    // unsatisfiable.
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto l = digits(last_text);
        if (!l || *l < *first) return {};
        last = std::min(last, *l);
    }
    // This check comes after clamping so an empty file refuses every start. Without it, "bytes=0-"
    // would give a length of 1.
    if (*first >= size) return {RangeAnswer::Unsatisfiable};
    return {RangeAnswer::Part, *first, last - *first + 1};
}

Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two hex characters after '%'. A trailing "%4" fails, and so does "%zz".
        int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return fail("a bad percent escape");
        char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return fail("an encoded NUL");
        out.push_back(c);
        i += 2;
    }
    return out;
}

std::variant<ScopedFile, ScopeRefusal> open_scoped_file(const fs::path& folder,
                                                        std::string_view request_path) {
    auto decoded = percent_decode(request_path);
    if (!decoded) return ScopeRefusal{400, fmt::format("the path has {}", decoded.error())};
    // The page encodes the whole absolute path after the origin's own '/'.
    std::string_view text = decoded.value();
    // The page puts the origin's '/' before an absolute path, giving "//dir/file", so one slash is
    // dropped.
    if (text.size() >= 2 && text[0] == '/' && text[1] == '/') text.remove_prefix(1);
    fs::path path(text);
    auto name = path.filename();
    // The name is checked first because "/folder/.." has parent "/folder" and would pass the
    // folder comparison below. A trailing slash leaves the name empty.
    if (!path.is_absolute() || name.empty() || name == "." || name == "..")
        return ScopeRefusal{403, "only region files can be read"};
    // Both sides are resolved by realpath, so links or "." segments in the parent still match the
    // folder. Only the name is then opened under the resolved folder.
    std::string folder_real = real_path(folder);
    if (folder_real.empty() || real_path(path.parent_path()) != folder_real)
        return ScopeRefusal{403, "only region files can be read"};
    fs::path inside = fs::path(folder_real) / name;
    // O_NOFOLLOW makes a link as the final component fail with ELOOP, which is refused with 403.
    // O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then refuses.
    int fd = open(inside.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return ScopeRefusal{404, "no such region file"};
        if (err == ELOOP) return ScopeRefusal{403, "only region files can be read"};
        return ScopeRefusal{500, os_error_text(err)};
    }
    struct stat st {};
    // Directories, devices and FIFOs are refused and their descriptor closed here. On success the
    // caller owns fd.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ScopeRefusal{403, "only region files can be read"};
    }
    return ScopedFile{fd, static_cast<uint64_t>(st.st_size)};
}

SchemeResponse serve_region_file(const fs::path& folder, const SchemeRequest& request) {
    SchemeResponse r;
    // A preflight opens no file. It only lets the app's origin send GET, HEAD and OPTIONS with a
    // Range header, cached for 600 seconds.
    if (request.method == "OPTIONS") {
        r.status = 204;
        r.content_type = "text/plain";
        r.headers = {{"Access-Control-Allow-Origin", kPageOrigin},
                     {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                     {"Access-Control-Allow-Headers", "Range"},
                     {"Access-Control-Max-Age", "600"}};
        return r;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        r = text_response(405, "only GET and HEAD are answered");
    } else {
        auto opened = open_scoped_file(folder, request.path);
        if (auto* refusal = std::get_if<ScopeRefusal>(&opened)) {
            r = text_response(refusal->status, std::move(refusal->text));
        } else {
            auto file = std::get<ScopedFile>(opened);
            std::string_view range_header;
            // Header names are compared without case, and if Range appears more than once the last
            // one wins. With no Range header the view stays empty and parse_range answers Whole.
            for (const auto& [name, value] : request.headers)
                if (equal_nocase(name, "range")) range_header = value;
            auto range = parse_range(range_header, file.size);
            r.content_type = "application/octet-stream";
            r.headers.emplace_back("Accept-Ranges", "bytes");
            if (range.kind == RangeAnswer::Unsatisfiable) {
                // Closed here because no FileSlice takes this descriptor.
                close(file.fd);
                r = text_response(416, "the range lies outside the file");
                r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", file.size));
            } else {
                // Whole keeps first at 0 and uses the file size as its length. A Part answers 206
                // with an inclusive end, so first 900 with length 100 of 1000 gives "bytes
                // 900-999/1000".
                if (range.kind == RangeAnswer::Whole) {
                    range.length = file.size;
                } else {
                    r.status = 206;
                    r.headers.emplace_back("Content-Range",
                                           fmt::format("bytes {}-{}/{}", range.first,
                                                       range.first + range.length - 1, file.size));
                }
                // HEAD gets a zero-length slice but the same status and Content-Range as GET
                // would.
                uint64_t length = request.method == "HEAD" ? 0 : range.length;
                r.file = std::make_shared<FileSlice>(file.fd, range.first, length);
            }
        }
    }
    // Added to every answer except OPTIONS, refusals included, so the page can read their status,
    // text and range headers.
    r.headers.emplace_back("Access-Control-Allow-Origin", kPageOrigin);
    r.headers.emplace_back("Access-Control-Expose-Headers",
                           "Content-Range, Content-Length, Accept-Ranges");
    return r;
}

}  // namespace corvane::regions
