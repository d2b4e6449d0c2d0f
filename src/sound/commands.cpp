/*
 * Registers the modem_devices command, a blocking call that lists the sound devices and answers
 * with their inputs and outputs as JSON.
 */
#include "sound/commands.hpp"

#include "router.hpp"

#include "sound/devices.hpp"

namespace corvane {

void register_sound_commands(Router& router) {
    router.add(blocking_command("modem_devices", with(), "listing sound devices",
                                [](auto&) -> Result<json> {
                                    auto devices = list_sound_devices();
                                    // A failed listing ends the command with the listing's own
                                    // error.
                                    if (!devices) return std::move(devices).take_error();
                                    // Keys keep their order: inputs, outputs; id, name.
                                    return json::parse(sound_devices_json(*devices).dump());
                                }));
}

}  // namespace corvane
