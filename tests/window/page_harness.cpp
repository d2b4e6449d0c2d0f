/*
 * Builds a shell whose calls go through set_dispatch to a router, and serves app_pages under the
 * corvane scheme and foreign_pages under othertest. Tests can then compare how app pages and
 * foreign pages are treated. run installs setup_app with the given arguments before running the
 * shell, and the destructor shuts the runtime down.
 */
#include "page_harness.hpp"

#include "window/startup.hpp"

namespace corvane {

PageHarness::PageHarness(std::string app_id,
                         std::map<std::string, std::string, std::less<>> app_pages,
                         std::map<std::string, std::string, std::less<>> foreign_pages)
    : runtime_(2),
      shell_(std::move(app_id), state_),
      router_(App{shell_.events(), runtime_, state_}),
      served_(std::make_shared<ServedBundle>()) {
    shell_.set_dispatch([this](Call call) { router_.dispatch(std::move(call)); });
    shell_.provide_bundle_host(runtime_.io());
    app_assets_ = std::make_shared<MapAssets>(std::move(app_pages));
    auto assets = std::make_shared<BundleAssets>(served_, app_assets_);
    assets->setup();
    shell_.register_scheme("corvane", asset_scheme_handler(assets));
    auto foreign = std::make_shared<BundleAssets>(
        std::make_shared<ServedBundle>(), std::make_shared<MapAssets>(std::move(foreign_pages)));
    shell_.register_scheme("othertest", asset_scheme_handler(foreign));
}

PageHarness::~PageHarness() {
    runtime_.shutdown();
}

int PageHarness::run(const std::vector<std::string>& args) {
    shell_.set_setup([this, args](Shell& s) { return setup_app(s, served_, host_, args); });
    return shell_.run(args);
}

}  // namespace corvane
