#pragma once
// The region files in the `basemaps` folder: the name rule, the header check
// and the folder commands that need no network.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane::regions {

// Every region file starts with these bytes: "PMTiles" and the version 3.
inline constexpr size_t kHeaderBytes = 127;

struct RegionName {
    std::string id;
    std::string file_name;  // id + ".pmtiles"
};

struct RegionHeader {
    uint64_t size = 0;
    std::string header;  // standard padded base64 of the first 127 bytes
};

struct RegionEntry {
    std::string id;
    std::string file_name;
    uint64_t bytes = 0;
    std::string header;
    nlohmann::ordered_json to_json() const;
};

// Turns what the page passes as a region's id or file name into both.
Result<RegionName> region_file_name(std::string_view name);

// True when the bytes begin with "PMTiles" and the version byte 3.
bool is_region_header(std::string_view first_bytes);

std::optional<RegionHeader> read_region_header(const std::filesystem::path& path);

// Only a regular file (no link, no folder) whose UTF-8 name ends in ".pmtiles".
std::optional<RegionEntry> read_region_entry(const std::filesystem::path& path);

Result<void> ensure_regions_folder(const std::filesystem::path& folder);

// The folder's usable regions, sorted by id byte by byte.
Result<nlohmann::ordered_json> list_regions(const std::filesystem::path& folder);
Result<void> delete_region(const std::filesystem::path& folder, std::string_view id);
Result<std::string> region_path(const std::filesystem::path& folder, std::string_view id);

}  // namespace corvane::regions
