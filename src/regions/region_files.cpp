/*
 * Decides which names and files count as regions and answers the folder commands that need no
 * network. region_file_name turns a page-given id or file name into a usable id plus
 * "<id>.pmtiles". It trims Unicode white space, refuses separators and "..", strips the extension
 * and replaces each other character with '_'. Headers are read from an open descriptor with the
 * size from fstat and returned in base64. read_region_entry adds a regular-file and name check,
 * which list_regions applies to every folder entry. delete_region and region_path go from an id
 * back to a path through the same name rule.
 */
#include "regions/region_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace corvane::regions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".pmtiles";

// Case-insensitive on ASCII letters only: "Alps.PMTILES" matches, but a name shorter than
// ".pmtiles" never does.
bool ends_with_extension(std::string_view name) {
    if (name.size() < kExtension.size()) return false;
    auto tail = name.substr(name.size() - kExtension.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kExtension[i]) return false;
    }
    return true;
}

// Letters, digits and "-._" in ASCII are kept as they are. Every other character becomes one '_'.
bool is_kept_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
    // F0–F4 give 4 and E0–EF give 3. F5–FF give 1, as do bytes below C2, which include
    // continuation bytes.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// The code point of the well-formed UTF-8 sequence at `s`, or nothing.
std::optional<uint32_t> code_point(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto lead = static_cast<unsigned char>(s[0]);
    size_t n = sequence_length(lead);
    // A lead byte above 0x7F that starts no sequence, or a sequence cut off by the end of the
    // text, gives nothing.
    if (n > s.size() || (n == 1 && lead >= 0x80)) return std::nullopt;
    if (n == 1) return lead;
    // The mask keeps the lead's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. For
    // example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    uint32_t cp = lead & (0x7F >> n);
    for (size_t i = 1; i < n; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

// Surrounding white space in the Unicode sense, as the page's names may hold it.
std::string_view trim(std::string_view s) {
    // Strips from the front until a character is not white space or cannot be read.
    while (!s.empty()) {
        auto cp = code_point(s);
        if (!cp || !is_white_space(*cp)) break;
        s.remove_prefix(sequence_length(static_cast<unsigned char>(s[0])));
    }
    while (!s.empty()) {
        // Steps back over at most three continuation bytes to find the last sequence's lead. For
        // "a" C2 A0, start moves from 2 to 1, the tail C2 A0 reads as 0xA0, and it is removed.
        size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
               s.size() - start < 4)
            --start;
        auto tail = s.substr(start);
        auto cp = code_point(tail);
        // The tail is refused when its lead promises a different length than the bytes left, such
        // as a lone E2 followed by one continuation byte.
        if (!cp || sequence_length(static_cast<unsigned char>(tail[0])) != tail.size() ||
            !is_white_space(*cp))
            break;
        s.remove_suffix(tail.size());
    }
    return s;
}

// The header of an open file: its size from fstat, then exactly 127 bytes.
std::optional<RegionHeader> header_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::nullopt;
    // The size recorded is the file's size at this fstat. A file shorter than the header is not a
    // region.
    if (st.st_size < static_cast<off_t>(kHeaderBytes)) return std::nullopt;
    std::vector<uint8_t> buf(kHeaderBytes);
    size_t got = 0;
    while (got < buf.size()) {
        // pread reads at an explicit offset, so the file position does not matter. EINTR is
        // retried, and an early end or an error gives nothing.
        ssize_t n = pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    if (!is_region_header(std::string_view(reinterpret_cast<const char*>(buf.data()), got)))
        return std::nullopt;
    return RegionHeader{static_cast<uint64_t>(st.st_size), encode_base64(buf)};
}

std::optional<RegionHeader> open_and_read_header(const fs::path& path, int extra_flags) {
    // O_NONBLOCK keeps open from waiting on a special file. The descriptor is closed on every
    // path.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
    if (fd < 0) return std::nullopt;
    auto header = header_of(fd);
    close(fd);
    return header;
}

}  // namespace

nlohmann::ordered_json RegionEntry::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["fileName"] = file_name;
    j["bytes"] = bytes;
    j["header"] = header;
    return j;
}

// For example, "  Alps Map.PMTILES " is trimmed to "Alps Map.PMTILES", loses its extension and
// gives the id "Alps_Map" and the file "Alps_Map.pmtiles". The checks run on the trimmed text, but
// the errors quote the name as given.
Result<RegionName> region_file_name(std::string_view name) {
    std::string_view t = trim(name);
    if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos)
        return fail(fmt::format("region name must not contain a path separator: {}", name));
    if (t.find("..") != std::string_view::npos)
        return fail(fmt::format("region name must not contain '..': {}", name));
    if (ends_with_extension(t)) t.remove_suffix(kExtension.size());
    std::string id;
    for (size_t i = 0; i < t.size();) {
        auto c = static_cast<unsigned char>(t[i]);
        if (is_kept_char(c)) {
            id.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // One '_' for each character, however many bytes it takes.
        id.push_back('_');
        // The min stops at the end of the text when a multi-byte sequence is cut short. "日本"
        // becomes "__".
        i += std::min(sequence_length(c), t.size() - i);
    }
    // An empty id or an id of dots only is refused. This covers "   ", ".pmtiles" and "...".
    if (id.find_first_not_of('.') == std::string::npos)
        return fail(fmt::format("'{}' is not a usable region name", name));
    return RegionName{id, id + std::string(kExtension)};
}

bool is_region_header(std::string_view first_bytes) {
    // Seven letters and the version byte, so fewer than 8 bytes never pass.
    return first_bytes.size() >= 8 && first_bytes.substr(0, 7) == "PMTiles" &&
           first_bytes[7] == '\x03';
}

std::optional<RegionHeader> read_region_header(const fs::path& path) {
    return open_and_read_header(path, 0);
}

std::optional<RegionEntry> read_region_entry(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link to a region file is not listed.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    std::string name = path.filename().string();
    if (!is_utf8(name) || !ends_with_extension(name)) return std::nullopt;
    // No link swapped in between the look and the read.
    auto header = open_and_read_header(path, O_NOFOLLOW);
    if (!header) return std::nullopt;
    return RegionEntry{name.substr(0, name.size() - kExtension.size()), name, header->size,
                       std::move(header->header)};
}

Result<void> ensure_regions_folder(const fs::path& folder) {
    auto made = make_folders(folder);
    if (!made) return fail(fmt::format("failed to create {}: {}", folder.string(), made.error()));
    return ok();
}

Result<nlohmann::ordered_json> list_regions(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that does not exist yet lists as an empty array, not as an error.
    if (ec == std::errc::no_such_file_or_directory) return nlohmann::ordered_json::array();
    if (ec)
        return fail(
            fmt::format("failed to read {}: {}", folder.string(), os_error_text(ec.value())));
    std::vector<RegionEntry> entries;
    while (it != fs::directory_iterator()) {
        if (auto entry = read_region_entry(it->path())) entries.push_back(std::move(*entry));
        if (it.increment(ec); ec) break;  // what could be read is listed
    }
    // std::string comparison is byte order, so "Zurich" sorts before "alps".
    std::sort(entries.begin(), entries.end(),
              [](const RegionEntry& a, const RegionEntry& b) { return a.id < b.id; });
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : entries)
        out.push_back(e.to_json());
    return out;
}

Result<void> delete_region(const fs::path& folder, std::string_view id) {
    auto name = region_file_name(id);
    if (!name) return std::move(name).take_error();
    auto path = folder / name->file_name;
    // ENOENT is ignored: deleting a region that is already gone succeeds.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("failed to delete {}: {}", path.string(), last_os_error()));
    return ok();
}

Result<std::string> region_path(const fs::path& folder, std::string_view id) {
    auto name = region_file_name(id);
    if (!name) return std::move(name).take_error();
    auto path = folder / name->file_name;
    std::error_code ec;
    // A missing path or one that is not a regular file gives the error. A found path comes back
    // through utf8_lossy.
    if (!fs::is_regular_file(path, ec))
        return fail(fmt::format("no region '{}' at {}", id, path.string()));
    return utf8_lossy(path.string());
}

}  // namespace corvane::regions
