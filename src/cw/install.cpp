/*
 * Installs the CW area. It adds the CW commands and a Register-stage start step that builds the
 * CwManager on the ListenInputs already in state; it fails if none exist. It also adds a StopWork
 * page-load closer and a shutdown step, and both act only when a CwManager is found.
 */
#include "cw/install.hpp"

#include "cw/commands.hpp"
#include "cw/cw_manager.hpp"

namespace corvane {

void install_cw_area(Host& host) {
    host.add_commands([](Router& router) { register_cw_commands(router); });
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        // The sound area's, made before.
        auto inputs = c.state.get<ListenInputs>();
        if (!inputs) return fail("CW starts without the shared listening inputs");
        c.state.manage(std::make_shared<CwManager>(inputs));
        return ok();
    });
    PageLoadCloser closer;
    closer.stage = PageLoadStage::StopWork;
    closer.close = [](const ManagedState& s) {
        if (auto manager = s.get<CwManager>()) stop_cw_for_page_load(*manager);
        return std::vector<std::string>{};
    };
    host.add_page_load_closer(std::move(closer));
    host.add_shutdown_step([](ManagedState& s) {
        if (auto manager = s.get<CwManager>()) shut_down_cw(*manager);
    });
}

}  // namespace corvane
