/*
 * Registers the Bluetooth LE commands on the router. Each command names its arguments through the
 * typed keys below and reads the shared BleManager. It forwards to one manager method and gives a
 * phrase describing the action. Calls that only succeed or fail are wrapped by answer_null.
 */
#include "ble/commands.hpp"

#include "router.hpp"

#include "ble/ble_manager.hpp"

namespace corvane {

namespace {

// Argument keys, each bound to its field name in the request; name is optional, while manager
// draws on the managed BleManager instead of the request.
constexpr auto id = arg::string<"id">;
constexpr auto name = arg::opt_string<"name">;
constexpr auto characteristic = arg::string<"characteristic">;
constexpr auto data = arg::string<"data">;
// Passed straight through to write, which decides whether the device must acknowledge.
constexpr auto with_response = arg::boolean<"withResponse">;
constexpr auto manager = arg::state<BleManager, "manager">;

}  // namespace

void register_ble_commands(Router& router) {
    // The bodies wait on the radio (a connect may search for half a minute),
    // so each runs on the blocking pool.
    router.add(blocking_command("ble_state", with(manager), "reading the Bluetooth adapter",
                                [](auto& inv) -> Result<ordered_json> {
                                    // Only state, scan_start and connect are handed the app's
                                    // event channel; the other commands work without it.
                                    return inv.args[manager]->state(inv.app->events);
                                }));
    router.add(blocking_command(
        "ble_scan_start", with(manager), "starting the Bluetooth scan",
        [](auto& inv) { return answer_null(inv.args[manager]->scan_start(inv.app->events)); }));
    router.add(
        blocking_command("ble_scan_stop", with(manager), "stopping the Bluetooth scan",
                         [](auto& inv) { return answer_null(inv.args[manager]->scan_stop()); }));
    router.add(blocking_command(
        "ble_connect", with(id, name, manager), "connecting to a Bluetooth device", [](auto& inv) {
            return inv.args[manager]->connect(inv.args[id], inv.args[name], inv.app->events);
        }));
    router.add(blocking_command("ble_link", with(id, manager), "reading a Bluetooth link",
                                [](auto& inv) { return inv.args[manager]->link(inv.args[id]); }));
    // disconnect answers nothing, not even a failure, so this command always replies with a JSON
    // null built by hand instead of through answer_null.
    router.add(blocking_command("ble_disconnect", with(id, manager),
                                "disconnecting a Bluetooth device",
                                [](auto& inv) -> Result<ordered_json> {
                                    inv.args[manager]->disconnect(inv.args[id]);
                                    return ordered_json(nullptr);
                                }));
    router.add(blocking_command("ble_subscribe", with(id, characteristic, manager),
                                "subscribing to a Bluetooth characteristic", [](auto& inv) {
                                    return answer_null(inv.args[manager]->subscribe(
                                        inv.args[id], inv.args[characteristic]));
                                }));
    router.add(blocking_command("ble_write", with(id, characteristic, data, with_response, manager),
                                "writing to a Bluetooth device", [](auto& inv) {
                                    return answer_null(inv.args[manager]->write(
                                        inv.args[id], inv.args[characteristic], inv.args[data],
                                        inv.args[with_response]));
                                }));
}

}  // namespace corvane
