#include "area.hpp"
#include "desktop/commands.hpp"
#include "desktop/external_links.hpp"
#include "desktop/platform.hpp"
#include "desktop/tray_indicator.hpp"
#include "update/update_commands.hpp"

namespace corvane {

void install_desktop_area(Host& host) {
    host.add_commands([](Router& router) { register_desktop_commands(router); });
    host.add_facility_commands([](Router& router) { register_desktop_facility_commands(router); });
    // The web view never opens a second window: links leave for the system's handler.
    host.set_new_window([](const ManagedState&) -> Host::LinkHandler {
        auto links = std::make_shared<ExternalLinks>(system_desktop_platform()->open_uri);
        return [links](const std::string& url) { links->on_new_window(url); };
    });
    host.add_start_step(StartStage::AfterWindow, [](StartContext& c) {
        // A kept installer update is handed over before the tray's Quit.
        return build_main_tray(system_desktop_platform(), [&state = c.state] {
            auto m = state.get<UpdateManager>();
            return m ? install_kept_at_quit(*m) : std::nullopt;
        });
    });
}

}  // namespace corvane
