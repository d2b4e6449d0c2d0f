#pragma once
// Whether the page can be drawn with a GPU. Where only a software
// rasteriser (Mesa's llvmpipe) is there, compositing costs far more than
// drawing without it: every repaint of a composited layer goes through GL
// emulated on the processor, and the window then wakes several cores for
// what would be a small copy.

#include <optional>
#include <string>
#include <vector>

namespace corvane {

enum class Rasteriser { Unknown, SoftwareOnly, Hardware };

// Whether a space-separated EGL extension list names `name` exactly.
bool has_extension(const std::string& list, const std::string& name);

// From the extension list of each EGL device of the machine; nothing when the
// devices cannot be listed. No device at all is software only: there is
// nothing to accelerate with.
Rasteriser rasteriser_of(const std::optional<std::vector<std::string>>& device_extensions);

// The extension list of each EGL device, or nothing when EGL cannot list them.
std::optional<std::vector<std::string>> egl_device_extensions();

}  // namespace corvane
