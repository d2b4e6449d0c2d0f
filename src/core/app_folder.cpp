/*
 * Finds the app's per-user data folder from the environment, failing when neither variable gives a
 * usable base.
 */
#include "core/app_folder.hpp"

#include <cstdlib>

#include "build_info.hpp"

namespace corvane {

Result<std::filesystem::path> app_data_folder_for(std::string_view identifier) {
    std::filesystem::path base;
    // A relative XDG_DATA_HOME is ignored, and HOME is used instead.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local" / "share";
    else
        return fail("unable to determine the app local data folder");
    return base / identifier;
}

Result<std::filesystem::path> app_local_data_folder() {
    return app_data_folder_for(kIdentifier);
}

}  // namespace corvane
