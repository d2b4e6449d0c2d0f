#pragma once
// The five SSTV folders under the app data folder, the rule that keeps a
// page-supplied name inside its folder, and the two mappings between the
// page's sstv:// URLs and files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class SstvArea : uint8_t { Pictures = 0, Live = 1, Send = 2, Picked = 3, Export = 4 };

struct SstvAreaInfo {
    SstvArea area;
    std::string_view folder;   // under the app data folder
    std::string_view segment;  // the URL's first path segment
};

inline constexpr std::array<SstvAreaInfo, 5> kSstvAreas{{
    {SstvArea::Pictures, "sstv", "pictures"},
    {SstvArea::Live, "sstv-live", "live"},
    {SstvArea::Send, "sstv-send", "send"},
    {SstvArea::Picked, "sstv-picked", "picked"},
    {SstvArea::Export, "sstv-export", "export"},
}};

// The origin every URL handed to the page starts with.
inline constexpr std::string_view kSstvOrigin = "sstv://localhost";
// The same files as a web view on other platforms names them.
inline constexpr std::string_view kSstvWebOrigin = "http://sstv.localhost";

// <app>/<folder of area>
std::filesystem::path sstv_area_folder(const std::filesystem::path& app, SstvArea area);

// <app>/<folder>/<name>, or nothing when `name` is not a plain file name.
std::optional<std::filesystem::path> safe_area_path(const std::filesystem::path& app, SstvArea area,
                                                    std::string_view name);

// The file a URL (or the same text without its origin) names, or nothing.
std::optional<std::filesystem::path> sstv_url_to_path(const std::filesystem::path& app,
                                                      std::string_view text);

// The URL of a file lying directly in one of the five folders, or nothing.
std::optional<std::string> path_to_sstv_url(const std::filesystem::path& app,
                                            const std::filesystem::path& path);

}  // namespace corvane
