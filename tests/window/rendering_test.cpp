/*
 * Checks how rasteriser_of classifies the machine's rendering devices, where each entry is one
 * device's space-separated EGL extension string. The result is software-only only when every
 * listed device names the software extension as a whole word.
 */
#include "window/rendering.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Rendering, OnlySoftwareDevicesMeanSoftwareOnly) {
    const std::string software = "EGL_MESA_device_software EGL_EXT_device_query_name";
    const std::string gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> devices;
        Rasteriser want;
    };
    // An empty string is a device that does not name the software extension, so it gives Hardware.
    // An empty list gives SoftwareOnly, and a list that cannot be read (nullopt) stays Unknown.
    const Case cases[] = {
        {"devices cannot be listed", std::nullopt, Rasteriser::Unknown},
        {"no device", std::vector<std::string>{}, Rasteriser::SoftwareOnly},
        {"llvmpipe alone", std::vector<std::string>{software}, Rasteriser::SoftwareOnly},
        {"a GPU beside llvmpipe", std::vector<std::string>{gpu, software}, Rasteriser::Hardware},
        {"a device that does not say it is software", std::vector<std::string>{software, ""},
         Rasteriser::Hardware},
        {"a longer name is another extension",
         std::vector<std::string>{"EGL_MESA_device_software_x"}, Rasteriser::Hardware},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rasteriser_of(c.devices), c.want) << c.what;
}

}  // namespace
}  // namespace corvane
