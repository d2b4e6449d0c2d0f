#pragma once
// The update area's managed object. Installer updates add their state here.

#include <filesystem>

namespace corvane {

struct UpdateManager {
    std::filesystem::path folder;  // the `update` folder of the app local data folder
};

}  // namespace corvane
