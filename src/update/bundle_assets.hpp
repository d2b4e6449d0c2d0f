#pragma once
// The main window's asset provider: a file of the served bundle, or of the
// built-in assets while none is served, with DesktopInfo injected into every
// ".html" page.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/served_bundle.hpp"

namespace corvane {

// Files by asset key: the request path beginning with '/'.
class AssetSource {
  public:
    virtual ~AssetSource() = default;
    virtual std::optional<std::string> get(std::string_view key) const = 0;
};

class BundleAssets {
  public:
    BundleAssets(std::shared_ptr<ServedBundle> served, std::shared_ptr<const AssetSource> builtin);

    // Records the built-in bundle's id and build stamp from its "/bundle.json".
    void setup();

    // The file; nothing when there is none; a failure text when the served
    // bundle holds it but it cannot be read (answered as a failure, never as content).
    Result<std::optional<std::string>> get(std::string_view key) const;

  private:
    Result<std::optional<std::string>> find(std::string_view key) const;
    std::string inject(std::string page) const;

    std::shared_ptr<ServedBundle> served_;
    std::shared_ptr<const AssetSource> builtin_;
};

// id and built of a bundle.json text, or nothing when it does not parse.
std::optional<BuiltinBundleInfo> read_bundle_manifest(std::string_view text);

// The page with "<script>window.__CORVANE_DESKTOP__ = {};</script>" after the
// '>' of its first "<head" (any letter case); unchanged when there is none.
std::string inject_desktop_info(std::string page, std::string_view desktop_info);

}  // namespace corvane
