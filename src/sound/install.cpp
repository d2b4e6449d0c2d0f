#include "area.hpp"
#include "sound/commands.hpp"
#include "sound/listen_inputs.hpp"

namespace corvane {

void install_sound_area(Host& host) {
    host.add_commands([](Router& router) { register_sound_commands(router); });
    // One set of shared inputs for every area that listens (SSTV, CW), made
    // after the modems and before them.
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        c.state.manage(new_listen_inputs());
        return ok();
    });
}

}  // namespace corvane
