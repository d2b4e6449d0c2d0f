/*
 * Installs the api area: its command rows, and a Register-stage step that manages the shared
 * client. The step always returns ok, because `new_api_client` ends the process instead of
 * failing.
 */
#include "api/api_client.hpp"
#include "api/commands.hpp"
#include "area.hpp"

namespace corvane {

void install_api_area(Host& host) {
    host.add_commands([](Router& router) { register_api_commands(router); });
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        c.state.manage(new_api_client());
        return ok();
    });
}

}  // namespace corvane
