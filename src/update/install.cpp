#include "update/install.hpp"

#include "update/commands.hpp"
#include "update/update_manager.hpp"

namespace corvane {

void install_update_area(Host& host) {
    host.add_commands([](Router& router) { register_update_commands(router); });
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        c.state.manage(std::make_shared<UpdateManager>(c.folders.update));
        return ok();
    });
}

}  // namespace corvane
