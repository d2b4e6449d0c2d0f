#include "cw/send_commands.hpp"

#include "cw/cw_send.hpp"
#include "cw/listener.hpp"
#include "modem/modem_record.hpp"
#include "send/send_thread.hpp"

namespace corvane {

namespace {

constexpr auto options = arg::record<"options", cw::read_send_options>;
constexpr auto manager = arg::state<CwManager, "manager">;
constexpr auto modems = arg::state<ModemRegistry, "modems">;

void send(auto inv, std::shared_ptr<Reply> reply) {
    auto cw_manager = inv.args[manager];
    auto registry = inv.args[modems];
    // Read before the body runs, so that a page load meanwhile is seen.
    const uint64_t generation = cw_manager->send_generation.load();
    EventSink& events = inv.app->events;
    answer_send_start(*inv.app, std::move(reply), "sending CW",
                      [manager = cw_manager, modems = registry, options = inv.args[options],
                       generation, &events] {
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
    router.add(task_command(
        "cw_send", with(options, manager, modems),
        [](auto inv, std::shared_ptr<Reply> reply) { send(std::move(inv), std::move(reply)); }));
    router.add(main_thread_command("cw_send_seconds", with(options),
                                   [](auto& inv) -> Result<ordered_json> {
                                       auto plan = cw::make_send_plan(inv.args[options]);
                                       auto seconds = cw::cw_send_seconds_at_48k(plan);
                                       if (!seconds)
                                           return fail("Could not send CW: " + seconds.error());
                                       return ordered_json(*seconds);
                                   }));
    router.add(main_thread_command("cw_stop_sending", with(manager),
                                   [](auto& inv) -> Result<ordered_json> {
                                       stop_send_job(cw_send_slot(*inv.args[manager]));
                                       return ordered_json(nullptr);
                                   }));
    router.add(
        main_thread_command("cw_is_sending", with(manager), [](auto& inv) -> Result<ordered_json> {
            return ordered_json(send_job_running(cw_send_slot(*inv.args[manager])));
        }));
}

}  // namespace corvane
