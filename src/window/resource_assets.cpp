/*
 * Serves the web assets compiled into the program from a GResource, looking each key up under a
 * fixed path prefix and copying its bytes into a string.
 */
#include "window/resource_assets.hpp"

#include <gio/gio.h>

extern "C" GResource* corvane_web_get_resource(void);
extern "C" void corvane_web_register_resource(void);

namespace corvane {

ResourceAssets::ResourceAssets(GResource* resource, std::string prefix)
    : resource_(resource), prefix_(std::move(prefix)) {}

std::optional<std::string> ResourceAssets::get(std::string_view key) const {
    // A key with a NUL byte would be cut short by c_str() and reach a different resource path, so
    // such keys find nothing.
    if (key.find('\0') != std::string_view::npos) return std::nullopt;
    std::string path = prefix_ + std::string(key);
    GBytes* bytes =
        g_resource_lookup_data(resource_, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

std::shared_ptr<const AssetSource> builtin_web_assets() {
    // The function-local static registers the resource the first time only, however many asset
    // sources are made afterwards.
    static const bool registered = (corvane_web_register_resource(), true);
    (void)registered;
    return std::make_shared<ResourceAssets>(corvane_web_get_resource(),
                                            "/com/halvorn/corvane/desktop/web");
}

}  // namespace corvane
