/*
 * Lists the extension string of each EGL device through the device enumeration and query client
 * extensions. It gives nothing when either extension or its entry point is missing, or when a
 * query fails.
 */
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>

#include "window/rendering.hpp"

namespace corvane {

std::optional<std::vector<std::string>> egl_device_extensions() {
    // Device enumeration is a client extension: no display is opened for it.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!client || !has_extension(client, "EGL_EXT_device_enumeration") ||
        !has_extension(client, "EGL_EXT_device_query"))
        return std::nullopt;
    auto query_devices =
        reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
        eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!query_devices || !query_string) return std::nullopt;
    EGLint count = 0;
    // The first call passes no array and only asks for the count. The second fills `devices` and
    // may report fewer, which is why the vector is resized after it.
    if (!query_devices(0, nullptr, &count) || count < 0) return std::nullopt;
    std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
    if (count > 0 && !query_devices(count, devices.data(), &count)) return std::nullopt;
    devices.resize(static_cast<size_t>(std::max<EGLint>(count, 0)));
    std::vector<std::string> out;
    for (EGLDeviceEXT device : devices) {
        const char* extensions = query_string(device, EGL_EXTENSIONS);
        // A device whose string cannot be read gets an empty list, which rasteriser_of counts as
        // hardware because it lacks the software marker.
        out.emplace_back(extensions ? extensions : "");
    }
    return out;
}

}  // namespace corvane
