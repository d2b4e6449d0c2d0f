#include "ble/commands.hpp"

#include "ble/ble_manager.hpp"

namespace corvane {

namespace {

std::shared_ptr<BleManager> manager_of(const Invocation& inv) {
    return inv.args.state<BleManager>("manager");
}

Result<ordered_json> null_or_error(Result<void> r) {
    if (!r) return std::move(r).take_error();
    return ordered_json(nullptr);
}

}  // namespace

void register_ble_commands(Router& router) {
    const auto manager = arg::state<BleManager>("manager");
    // The bodies wait on the radio (a connect may search for half a minute),
    // so each runs on the blocking pool.
    router.add(blocking_command("ble_state", {}, {manager}, "reading the Bluetooth adapter",
                                [](Invocation& inv) -> Result<ordered_json> {
                                    return manager_of(inv)->state(inv.app->events);
                                }));
    router.add(blocking_command(
        "ble_scan_start", {}, {manager}, "starting the Bluetooth scan", [](Invocation& inv) {
            return null_or_error(manager_of(inv)->scan_start(inv.app->events));
        }));
    router.add(blocking_command(
        "ble_scan_stop", {}, {manager}, "stopping the Bluetooth scan",
        [](Invocation& inv) { return null_or_error(manager_of(inv)->scan_stop()); }));
    router.add(blocking_command("ble_connect", {arg::string("id"), arg::opt_string("name")},
                                {manager}, "connecting to a Bluetooth device", [](Invocation& inv) {
                                    return manager_of(inv)->connect(inv.args.str("id"),
                                                                    inv.args.opt_str("name"),
                                                                    inv.app->events);
                                }));
    router.add(blocking_command(
        "ble_link", {arg::string("id")}, {manager}, "reading a Bluetooth link",
        [](Invocation& inv) { return manager_of(inv)->link(inv.args.str("id")); }));
    router.add(blocking_command("ble_disconnect", {arg::string("id")}, {manager},
                                "disconnecting a Bluetooth device",
                                [](Invocation& inv) -> Result<ordered_json> {
                                    manager_of(inv)->disconnect(inv.args.str("id"));
                                    return ordered_json(nullptr);
                                }));
    router.add(blocking_command("ble_subscribe", {arg::string("id"), arg::string("characteristic")},
                                {manager}, "subscribing to a Bluetooth characteristic",
                                [](Invocation& inv) {
                                    return null_or_error(manager_of(inv)->subscribe(
                                        inv.args.str("id"), inv.args.str("characteristic")));
                                }));
    router.add(blocking_command("ble_write",
                                {arg::string("id"), arg::string("characteristic"),
                                 arg::string("data"), arg::boolean("withResponse")},
                                {manager}, "writing to a Bluetooth device", [](Invocation& inv) {
                                    return null_or_error(manager_of(inv)->write(
                                        inv.args.str("id"), inv.args.str("characteristic"),
                                        inv.args.str("data"), inv.args.flag("withResponse")));
                                }));
}

}  // namespace corvane
