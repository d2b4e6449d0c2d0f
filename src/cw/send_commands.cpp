/*
 * Registers the CW send commands. add_send_rows builds cw_send, cw_stop_sending and cw_is_sending
 * from the SendRows names, and each cw_send starts through start_cw_send. cw_send_seconds runs on
 * the main thread and returns a send's length.
 */
#include "cw/send_commands.hpp"

#include "router.hpp"

#include "cw/cw_send.hpp"
#include "cw/listener.hpp"
#include "modem/modem_record.hpp"
#include "send/send_rows.hpp"

namespace corvane {

namespace {

constexpr auto send_options = arg::record<"options", cw::read_send_options>;

}  // namespace

void register_cw_send_commands(Router& router) {
    const SendRows<CwManager> rows{"cw_send", "cw_stop_sending", "cw_is_sending", "sending CW",
                                   cw_event_sink};
    add_send_rows(router, rows, send_options,
                  [](CwManager&, SendContext context, const cw::SendOptions& o, ModemRegistry& m) {
                      // CW sends set their progress interval to 200 ms.
                      context.progress_every = std::chrono::milliseconds(200);
                      return cw::start_cw_send(std::move(context), o, m);
                  });
    router.add(main_thread_command("cw_send_seconds", with(send_options),
                                   [](auto& inv) -> Result<ordered_json> {
                                       auto plan = cw::make_send_plan(inv.args[send_options]);
                                       auto seconds = cw::cw_send_seconds_at_48k(plan);
                                       // This command only measures; unlike start_cw_send, it
                                       // applies no length bound and makes no claim.
                                       if (!seconds)
                                           return fail("Could not send CW: " + seconds.error());
                                       return ordered_json(*seconds);
                                   }));
}

}  // namespace corvane
