#include "area.hpp"
#include "garmin/commands.hpp"
#include "garmin/link.hpp"

namespace corvane {

void install_garmin_area(Host& host) {
    host.add_commands([](Router& router) { register_garmin_commands(router); });
    // Garmin links outlive page loads: no page-load closer.
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        c.state.manage(std::make_shared<garmin::GarminRegistry>());
        return ok();
    });
    host.add_shutdown_step([](ManagedState& s) {
        auto registry = s.get<garmin::GarminRegistry>();
        if (!registry) return;
        // Every link closes first, then each thread is waited for.
        auto links = registry->links.take_if([](uint32_t, const auto&) { return true; });
        for (auto& [id, link] : links)
            link->close();
        for (auto& [id, link] : links)
            link->stop();
    });
}

}  // namespace corvane
