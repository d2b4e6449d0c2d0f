#pragma once
// The built-in web assets: the files of web/, compiled in as a GResource.

#include <optional>
#include <string>
#include <string_view>

#include "update/bundle_assets.hpp"

typedef struct _GResource GResource;

namespace corvane {

class ResourceAssets : public AssetSource {
  public:
    // `prefix` is the resource path the asset keys are appended to.
    ResourceAssets(GResource* resource, std::string prefix);
    std::optional<std::string> get(std::string_view key) const override;

  private:
    GResource* resource_;
    std::string prefix_;
};

// The console compiled into the program.
std::shared_ptr<const AssetSource> builtin_web_assets();

}  // namespace corvane
