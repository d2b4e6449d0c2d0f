/*
 * Registers the CW listening commands and then adds the send commands. cw_start and cw_stop run as
 * blocking commands, while cw_stats runs on the main thread and only reads a snapshot. Each
 * handler gets the CwManager through the `manager` state argument; cw_start also gets its options
 * through the `options` record.
 */
#include "cw/commands.hpp"

#include "router.hpp"

#include "cw/cw_manager.hpp"
#include "cw/listener.hpp"
#include "cw/send_commands.hpp"

namespace corvane {

namespace {

constexpr auto options = arg::record<"options", read_cw_start_options>;
constexpr auto manager = arg::state<CwManager, "manager">;

}  // namespace

void register_cw_commands(Router& router) {
    router.add(blocking_command(
        "cw_start", with(options, manager), "starting CW", [](auto& inv) -> Result<json> {
            CORVANE_TRY_VOID(start_cw_listening(inv.args[manager], inv.args[options],
                                                cw_event_sink(inv.app->events)));
            return json(nullptr);
        }));
    router.add(
        blocking_command("cw_stop", with(manager), "stopping CW", [](auto& inv) -> Result<json> {
            // stop_cw_listening returns only after the listener's thread has ended, so this
            // command waits for that join.
            stop_cw_listening(*inv.args[manager]);
            return json(nullptr);
        }));
    router.add(main_thread_command(
        "cw_stats", with(manager),
        [](auto& inv) -> Result<ordered_json> { return cw_stats(*inv.args[manager]); }));
    register_cw_send_commands(router);
}

}  // namespace corvane
