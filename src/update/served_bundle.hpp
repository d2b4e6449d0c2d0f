#pragma once
// The record shared by the asset provider, the bundle machinery and start-up:
// who builds DesktopInfo for served pages, which downloaded bundle is served
// (none: the built-in assets), and what the built-in bundle is.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane {

// The DesktopInfo text of this moment, or nothing when it cannot be built.
using DesktopInfoProvider = std::function<std::optional<std::string>()>;

// A downloaded bundle that passed its checks; reads one archive entry by exact name.
class LoadedBundle {
  public:
    virtual ~LoadedBundle() = default;
    virtual const std::string& id() const = 0;
    virtual uint64_t built() const = 0;
    // The entry's bytes; nothing when there is no such entry (or it is a
    // folder); a failure text when it is there but cannot be read whole and
    // intact (a damaged entry is never served as content).
    virtual Result<std::optional<std::string>> read(std::string_view entry) const = 0;
};

struct BuiltinBundleInfo {
    std::string id;
    uint64_t built = 0;
};

class ServedBundle {
  public:
    void store_provider(std::shared_ptr<const DesktopInfoProvider> provider);
    std::shared_ptr<const DesktopInfoProvider> provider() const;

    void set_served_bundle(std::shared_ptr<const LoadedBundle> bundle);
    std::shared_ptr<const LoadedBundle> served_bundle() const;

    // Set once; later calls keep the first value.
    void set_builtin_info(BuiltinBundleInfo info);
    // An empty id and 0 while unset.
    BuiltinBundleInfo builtin_info() const;

  private:
    mutable std::shared_mutex provider_mu_;
    std::shared_ptr<const DesktopInfoProvider> provider_;
    mutable std::shared_mutex served_mu_;
    std::shared_ptr<const LoadedBundle> served_;
    mutable std::mutex builtin_mu_;
    std::optional<BuiltinBundleInfo> builtin_;
};

}  // namespace corvane
