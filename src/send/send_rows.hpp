#pragma once
// The command rows every send side has, for a manager that holds a SendDesk
// `send` and the shared listening inputs `inputs`: the send itself, its stop
// and whether it runs.

#include <memory>
#include <string>

#include "modem/modem_record.hpp"
#include "router.hpp"
#include "send/send_thread.hpp"

namespace corvane {

// What a send side names in its rows.
template <class Manager>
struct SendRows {
    std::string send;                                  // "sstv_send"
    std::string stop;                                  // "sstv_stop_sending"
    std::string is_sending;                            // "sstv_is_sending"
    std::string what;                                  // the blocking start's label
    SendEventFn (*sink)(EventSink& events) = nullptr;  // the side's event sink
    void (*also_stop)(Manager& manager) = nullptr;     // what else the stop stops
};

// The rows `send` (reading `options`: the blocking start is
// `start(manager, context, options, modems)`, which gives the route text),
// `stop` and `is_sending`.
template <class Manager, class Options, class Start>
void add_send_rows(Router& router, const SendRows<Manager>& rows, Options options, Start start) {
    static constexpr auto manager = arg::state<Manager, "manager">;
    static constexpr auto modems = arg::state<ModemRegistry, "modems">;
    router.add(task_command(rows.send, with(options, manager, modems),
                            [what = rows.what, sink = rows.sink, start, options](
                                auto inv, std::shared_ptr<Reply> reply) {
                                auto m = inv.args[manager];
                                auto run = [m, registry = inv.args[modems], o = inv.args[options],
                                            start](SendContext context) {
                                    return start(*m, std::move(context), o, *registry);
                                };
                                answer_desk_send(*inv.app, std::move(reply), what,
                                                 std::shared_ptr<SendDesk>(m, &m->send), m->inputs,
                                                 sink(inv.app->events), std::move(run));
                            }));
    router.add(main_thread_command(rows.stop, with(manager),
                                   [also = rows.also_stop](auto& inv) -> Result<ordered_json> {
                                       auto& m = *inv.args[manager];
                                       if (also) also(m);
                                       stop_send_job(desk_slot(m.send));
                                       return ordered_json(nullptr);
                                   }));
    router.add(
        main_thread_command(rows.is_sending, with(manager), [](auto& inv) -> Result<ordered_json> {
            return ordered_json(send_job_running(desk_slot(inv.args[manager]->send)));
        }));
}

}  // namespace corvane
