/*
 * Tells a hardware GPU from a software-only rasteriser by the extension list of each EGL device.
 */
#include "window/rendering.hpp"

#include <sstream>

namespace corvane {

bool has_extension(const std::string& list, const std::string& name) {
    std::istringstream words(list);
    for (std::string w; words >> w;)
        if (w == name) return true;
    return false;
}

Rasteriser rasteriser_of(const std::optional<std::vector<std::string>>& device_extensions) {
    if (!device_extensions) return Rasteriser::Unknown;
    // One device whose list lacks the software marker makes the answer Hardware; an empty device
    // list falls through to SoftwareOnly.
    for (const auto& extensions : *device_extensions)
        if (!has_extension(extensions, "EGL_MESA_device_software")) return Rasteriser::Hardware;
    return Rasteriser::SoftwareOnly;
}

}  // namespace corvane
