#include "cw/send_commands.hpp"

#include "cw/cw_send.hpp"
#include "cw/listener.hpp"
#include "sound/modem_record.hpp"
#include "sstv/send_thread.hpp"

namespace corvane {

namespace {

using cw::SendOptions;

std::shared_ptr<CwManager> manager_of(const Invocation& inv) {
    return inv.args.state<CwManager>("manager");
}

void send(Invocation inv, std::shared_ptr<Reply> reply) {
    auto manager = manager_of(inv);
    auto modems = inv.args.state<ModemRegistry>("modems");
    // Read before the body runs, so that a page load meanwhile is seen.
    const uint64_t generation = manager->send_generation.load();
    auto options = inv.args.record<SendOptions>("options");
    EventSink& events = inv.app->events;
    answer_send_start(inv, std::move(reply), "sending CW",
                      [manager, modems, options, generation, &events] {
                          cw::CwSendContext context{manager->inputs, cw_send_slot(*manager)};
                          context.emit = cw_event_sink(events);
                          context.page_generation = &manager->send_generation;
                          context.generation_seen = generation;
                          return cw::start_cw_send(context, options, *modems);
                      });
}

}  // namespace

SendJobSlot cw_send_slot(CwManager& manager) {
    return SendJobSlot{manager.send_mu, manager.send_job, manager.send_threads};
}

void end_cw_send(CwManager& manager) {
    end_send_job(cw_send_slot(manager), manager.send_generation);
}

void register_cw_send_commands(Router& router) {
    const auto manager = arg::state<CwManager>("manager");
    const auto options = arg::record<SendOptions>("options", "SendOptions", cw::read_send_options);

    router.add(
        task_command("cw_send", {options}, {manager, arg::state<ModemRegistry>("modems")}, send));
    router.add(main_thread_command(
        "cw_send_seconds", {options}, {}, [](Invocation& inv) -> Result<ordered_json> {
            auto plan = cw::make_send_plan(inv.args.record<SendOptions>("options"));
            auto seconds = cw::cw_send_seconds_at_48k(plan);
            if (!seconds) return fail("Could not send CW: " + seconds.error());
            return ordered_json(*seconds);
        }));
    router.add(main_thread_command("cw_stop_sending", {}, {manager},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       stop_send_job(cw_send_slot(*manager_of(inv)));
                                       return ordered_json(nullptr);
                                   }));
    router.add(main_thread_command(
        "cw_is_sending", {}, {manager}, [](Invocation& inv) -> Result<ordered_json> {
            return ordered_json(send_job_running(cw_send_slot(*manager_of(inv))));
        }));
}

}  // namespace corvane
