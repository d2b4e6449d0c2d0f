#include "sstv/commands.hpp"

#include "sstv/events.hpp"
#include "sstv/listener.hpp"
#include "sstv/scheme.hpp"
#include "sstv/send_commands.hpp"
#include "sstv/speaker_copy.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

void register_sstv_commands(Router& router) {
    const auto manager = arg::state<SstvManager>("manager");
    router.add(task_command(
        "sstv_start",
        {arg::record<SstvStartOptions>("options", "StartOptions", read_sstv_start_options)},
        {manager}, [](Invocation inv, std::shared_ptr<Reply> reply) {
            auto m = inv.args.state<SstvManager>("manager");
            auto options = inv.args.record<SstvStartOptions>("options");
            inv.app->runtime.run_blocking<json>(
                "starting SSTV",
                [m, options, sink = sstv_event_sink(inv.app->events)]() -> Result<json> {
                    CORVANE_TRY_VOID(start_sstv_listening(m, options, sink));
                    return json(nullptr);
                },
                [reply](Result<json> r) { reply->answer(r); });
        }));
    router.add(blocking_command("sstv_stop", {}, {manager}, "stopping SSTV",
                                [](Invocation& inv) -> Result<json> {
                                    stop_sstv_listening(*inv.args.state<SstvManager>("manager"));
                                    return json(nullptr);
                                }));
    router.add(main_thread_command("sstv_set_locked_mode", {arg::string("name")}, {manager},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       set_sstv_locked_mode(*inv.args.state<SstvManager>("manager"),
                                                            inv.args.str("name"));
                                       return ordered_json(nullptr);
                                   }));
    router.add(main_thread_command("sstv_stats", {}, {manager},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       return sstv_stats(*inv.args.state<SstvManager>("manager"));
                                   }));
    router.add(main_thread_command("sstv_delete_files", {arg::strings("names")}, {manager},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       sstv_delete_files(*inv.args.state<SstvManager>("manager"),
                                                         inv.args.strings("names"));
                                       return ordered_json(nullptr);
                                   }));
    router.add(main_thread_command("sstv_sweep", {arg::strings("keep"), arg::number("now")},
                                   {manager}, [](Invocation& inv) -> Result<ordered_json> {
                                       sstv_sweep(*inv.args.state<SstvManager>("manager"),
                                                  inv.args.strings("keep"), inv.args.number("now"));
                                       return ordered_json(nullptr);
                                   }));
    router.add(task_command(
        "sstv_set_speaker",
        {arg::record<SpeakerOptions>("options", "SpeakerOptions", read_speaker_options)}, {manager},
        [](Invocation inv, std::shared_ptr<Reply> reply) {
            auto m = inv.args.state<SstvManager>("manager");
            auto options = inv.args.record<SpeakerOptions>("options");
            inv.app->runtime.run_blocking<json>(
                "setting the speaker copy",
                [m, options, sink = sstv_event_sink(inv.app->events)]() -> Result<json> {
                    set_speaker(*m, options, sink);
                    return json(nullptr);
                },
                [reply](Result<json> r) { reply->answer(r); });
        }));
    register_sstv_send_commands(router);
}

}  // namespace corvane
