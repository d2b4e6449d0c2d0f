#pragma once
// A real shell around test pages and test commands, for the end-to-end test
// and the bridge benchmark: pages are served at corvane://localhost/ and a
// second origin at othertest://foreign/.

#include <glib.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "area.hpp"
#include "core/runtime.hpp"
#include "router.hpp"
#include "update/bundle_assets.hpp"
#include "window/shell.hpp"

namespace corvane {

class MapAssets : public AssetSource {
  public:
    explicit MapAssets(std::map<std::string, std::string, std::less<>> files)
        : files_(std::move(files)) {}
    std::optional<std::string> get(std::string_view key) const override {
        ++reads;
        if (g_main_context_is_owner(g_main_context_default())) ++main_thread_reads;
        auto it = files_.find(key);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }

    // Pages are read off the main thread: a large or slow read never holds up the window.
    mutable std::atomic<int> reads{0};
    mutable std::atomic<int> main_thread_reads{0};

  private:
    std::map<std::string, std::string, std::less<>> files_;
};

class PageHarness {
  public:
    PageHarness(std::string app_id, std::map<std::string, std::string, std::less<>> app_pages,
                std::map<std::string, std::string, std::less<>> foreign_pages = {});
    ~PageHarness();

    Router& router() { return router_; }
    Shell& shell() { return shell_; }
    ManagedState& state() { return state_; }
    // The areas whose start steps run at setup; none unless a test installs one.
    Host& host() { return host_; }
    Runtime& runtime() { return runtime_; }
    const MapAssets& app_assets() const { return *app_assets_; }

    // Runs the application until it quits; gives its exit code.
    int run(const std::vector<std::string>& args);

  private:
    Runtime runtime_;
    ManagedState state_;
    Shell shell_;
    Router router_;
    std::shared_ptr<ServedBundle> served_;
    std::shared_ptr<MapAssets> app_assets_;
    Host host_;
};

}  // namespace corvane
