/*
 * Registers modem_ptt_devices, a blocking command. It lists HID devices through the keying deps'
 * source, keeps the CM108-style ones, and answers with a JSON array sorted by product name and
 * then path.
 */
#include "modem/keying/commands.hpp"

#include "router.hpp"

#include <algorithm>

#include "modem/keying/keying.hpp"

namespace corvane {
namespace {

// The CM108-style devices, by product text and then path.
Result<ordered_json> ptt_devices(HidSource& source) {
    auto devices = list_hid_devices(source);
    // A listing failure becomes the command's error unchanged.
    if (!devices) return std::move(devices).take_error();
    std::vector<HidDevice> kept;
    for (auto& d : *devices)
        if (is_cm108_style(d)) kept.push_back(std::move(d));
    std::stable_sort(kept.begin(), kept.end(), [](const HidDevice& a, const HidDevice& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.path < b.path;
    });
    ordered_json out = ordered_json::array();
    for (const auto& d : kept)
        out.push_back(hid_device_json(d));
    return out;
}

}  // namespace

void register_keying_commands(Router& router) {
    // The one-argument form uses the system's own HID and serial pieces.
    register_keying_commands(router, system_keying_deps());
}

void register_keying_commands(Router& router, std::shared_ptr<const KeyingDeps> deps) {
    router.add(blocking_command("modem_ptt_devices", with(), "listing CM108 devices",
                                [deps](auto&) { return ptt_devices(*deps->hid); }));
}

}  // namespace corvane
