/*
 * Registers the SSTV commands with the router; each declares its arguments through the typed
 * descriptors below and passes the SstvManager to one sstv function. Starting and stopping run as
 * blocking commands, and quick queries and edits run on the main thread. sstv_set_speaker is a
 * task that hands its work to the runtime's run_blocking and answers through the reply when that
 * finishes. The send commands are registered last through register_sstv_send_commands.
 */
#include "sstv/commands.hpp"

#include "router.hpp"

#include "sstv/events.hpp"
#include "sstv/listener.hpp"
#include "sstv/scheme.hpp"
#include "sstv/send_commands.hpp"
#include "sstv/speaker_copy.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

namespace {

// Argument descriptors shared by the commands below; each pairs a key with how its value is read,
// and manager names the SstvManager state rather than a caller argument.
constexpr auto start_options = arg::record<"options", read_sstv_start_options>;
constexpr auto speaker_options = arg::record<"options", read_speaker_options>;
constexpr auto name = arg::string<"name">;
constexpr auto names = arg::strings<"names">;
constexpr auto keep = arg::strings<"keep">;
constexpr auto now = arg::number<"now">;
constexpr auto manager = arg::state<SstvManager, "manager">;

}  // namespace

void register_sstv_commands(Router& router) {
    router.add(blocking_command(
        "sstv_start", with(start_options, manager), "starting SSTV", [](auto& inv) -> Result<json> {
            // A failed start returns its error to the caller; listening events go to the app's
            // events through the sink.
            CORVANE_TRY_VOID(start_sstv_listening(inv.args[manager], inv.args[start_options],
                                                  sstv_event_sink(inv.app->events)));
            // A successful start answers null; every command except sstv_stats does the same.
            return json(nullptr);
        }));
    router.add(blocking_command("sstv_stop", with(manager), "stopping SSTV",
                                [](auto& inv) -> Result<json> {
                                    stop_sstv_listening(*inv.args[manager]);
                                    return json(nullptr);
                                }));
    router.add(main_thread_command("sstv_set_locked_mode", with(name, manager),
                                   [](auto& inv) -> Result<ordered_json> {
                                       set_sstv_locked_mode(*inv.args[manager], inv.args[name]);
                                       return ordered_json(nullptr);
                                   }));
    router.add(main_thread_command(
        "sstv_stats", with(manager),
        [](auto& inv) -> Result<ordered_json> { return sstv_stats(*inv.args[manager]); }));
    router.add(main_thread_command("sstv_delete_files", with(names, manager),
                                   [](auto& inv) -> Result<ordered_json> {
                                       sstv_delete_files(*inv.args[manager], inv.args[names]);
                                       return ordered_json(nullptr);
                                   }));
    router.add(main_thread_command(
        "sstv_sweep", with(keep, now, manager), [](auto& inv) -> Result<ordered_json> {
            // keep lists names to spare, and now is the caller's time used for the sweep.
            sstv_sweep(*inv.args[manager], inv.args[keep], inv.args[now]);
            return ordered_json(nullptr);
        }));
    router.add(task_command("sstv_set_speaker", with(speaker_options, manager),
                            [](auto inv, std::shared_ptr<Reply> reply) {
                                auto m = inv.args[manager];
                                Runtime& runtime = inv.app->runtime;
                                // The work lambda copies the manager handle, options and event
                                // sink so it does not depend on inv; the reply is answered from
                                // the completion callback.
                                runtime.run_blocking<json>(
                                    "setting the speaker copy",
                                    [m, options = inv.args[speaker_options],
                                     sink = sstv_event_sink(inv.app->events)]() -> Result<json> {
                                        set_speaker(*m, options, sink);
                                        return json(nullptr);
                                    },
                                    [reply](Result<json> r) { reply->answer(r); });
                            }));
    // The send commands go on the same router after these.
    register_sstv_send_commands(router);
}

}  // namespace corvane
