#include "cw/commands.hpp"

#include "cw/cw_manager.hpp"
#include "cw/listener.hpp"
#include "cw/send_commands.hpp"

namespace corvane {

void register_cw_commands(Router& router) {
    const auto manager = arg::state<CwManager>("manager");
    router.add(task_command(
        "cw_start", {arg::record<CwStartOptions>("options", "StartOptions", read_cw_start_options)},
        {manager}, [](Invocation inv, std::shared_ptr<Reply> reply) {
            auto m = inv.args.state<CwManager>("manager");
            auto options = inv.args.record<CwStartOptions>("options");
            inv.app->runtime.run_blocking<json>(
                "starting CW",
                [m, options, sink = cw_event_sink(inv.app->events)]() -> Result<json> {
                    CORVANE_TRY_VOID(start_cw_listening(m, options, sink));
                    return json(nullptr);
                },
                [reply](Result<json> r) { reply->answer(r); });
        }));
    router.add(blocking_command("cw_stop", {}, {manager}, "stopping CW",
                                [](Invocation& inv) -> Result<json> {
                                    stop_cw_listening(*inv.args.state<CwManager>("manager"));
                                    return json(nullptr);
                                }));
    router.add(
        main_thread_command("cw_stats", {}, {manager}, [](Invocation& inv) -> Result<ordered_json> {
            return cw_stats(*inv.args.state<CwManager>("manager"));
        }));
    register_cw_send_commands(router);
}

}  // namespace corvane
