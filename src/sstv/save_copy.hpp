#pragma once
// Copies into the user's own folders (Pictures, Music) under a cleaned name
// that never replaces a file already there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane {

// Letters and digits of any script, space, '.', '_' and '-' stay; every other
// character becomes a space; runs of spaces shrink to one; spaces and dots go
// from both ends. Nothing left: `fallback`.
std::string sanitize_file_name(std::string_view text, std::string_view fallback);

// Copies `source` into `folder` (created when missing) as "{name}.{ext}", or
// "{name} (2).{ext}", "{name} (3).{ext}", ... whichever is free first. The
// name is claimed by an exclusive creation that follows no link, so two saves
// never write into one file. Gives the copy's path as text, or
// "Could not save: {}".
Result<std::string> save_copy_unique(const std::filesystem::path& source,
                                     const std::filesystem::path& folder, std::string_view name,
                                     std::string_view fallback, std::string_view extension);

// The user's Pictures and Music folders (XDG user folders; without them
// ~/Pictures and ~/Music, made 0700 when missing), or why there is none.
Result<std::filesystem::path> pictures_folder();
Result<std::filesystem::path> music_folder();
// The XDG folder when one is named, else `name` in `home`, made when missing.
Result<std::filesystem::path> user_folder_or_home(const char* xdg_folder, std::string_view home,
                                                  std::string_view name, std::string_view kind);

// sstv_save_to_photos once the picture's URL was resolved (none: no such
// picture): into `pictures`/<album cleaned, or "Corvane SSTV"> as PNG.
Result<std::string> save_picture_copy(const std::optional<std::filesystem::path>& source,
                                      const Result<std::filesystem::path>& pictures,
                                      std::string_view album, std::string_view name);

// sstv_save_recording the same way: into `music`/"Corvane SSTV" as WAV.
Result<std::string> save_recording_copy(const std::optional<std::filesystem::path>& source,
                                        const Result<std::filesystem::path>& music,
                                        std::string_view name);

}  // namespace corvane
