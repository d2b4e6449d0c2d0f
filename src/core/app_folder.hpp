#pragma once
// The app local data folder: the user's data folder joined with the app identifier.

#include <filesystem>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane {

// XDG_DATA_HOME when it is an absolute path, else ~/.local/share; joined
// with the identifier. Read afresh at each call.
Result<std::filesystem::path> app_data_folder_for(std::string_view identifier);

// The folder of the compiled app identifier.
Result<std::filesystem::path> app_local_data_folder();

}  // namespace corvane
