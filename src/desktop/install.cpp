#include "area.hpp"
#include "desktop/commands.hpp"
#include "desktop/external_links.hpp"
#include "desktop/platform.hpp"
#include "desktop/tray_indicator.hpp"

namespace corvane {

void install_desktop_area(Host& host) {
    host.add_commands([](Router& router) { register_desktop_commands(router); });
    host.add_facility_commands([](Router& router) { register_desktop_facility_commands(router); });
    // The web view never opens a second window: links leave for the system's handler.
    host.set_new_window([](const ManagedState&) -> Host::LinkHandler {
        auto links = std::make_shared<ExternalLinks>(system_desktop_platform()->open_uri);
        return [links](const std::string& url) { links->on_new_window(url); };
    });
    host.add_start_step(StartStage::AfterWindow,
                        [](StartContext&) { return build_main_tray(system_desktop_platform()); });
}

}  // namespace corvane
