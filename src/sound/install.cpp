#include "sound/install.hpp"

#include "sound/commands.hpp"
#include "sound/listen_inputs.hpp"

namespace corvane {

void install_sound_area(Host& host) {
    host.add_commands([](Router& router) { register_sound_commands(router); });
    // One set of shared inputs for every area that listens (SSTV, CW), made
    // after the modems and before those areas.
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        c.state.manage(new_listen_inputs());
        return ok();
    });
    // After SSTV and CW let go of them: what is still open closes, and the
    // inputs' threads are joined.
    host.add_shutdown_step([](ManagedState& s) {
        if (auto inputs = s.get<ListenInputs>()) close_listen_inputs(*inputs);
    });
}

}  // namespace corvane
