#include "modem/commands.hpp"

#include "modem/modem.hpp"

namespace corvane {
namespace {

void start(Invocation inv, std::shared_ptr<Reply> reply) {
    auto registry = inv.args.state<ModemRegistry>("manager");
    // Read before the body runs, so that a page load meanwhile is seen.
    const uint64_t generation = registry->modems.generation();
    auto options = inv.args.record<StartOptions>("options");
    inv.app->runtime.run_blocking<ordered_json>(
        "starting the modem",
        [registry, options, generation, events = modem_events(inv.app->events)] {
            return start_modem(registry, options, generation, events);
        },
        [reply](Result<ordered_json> r) { reply->answer(r); });
}

void write(Invocation inv, std::shared_ptr<Reply> reply) {
    auto data = decode_payload(inv.args.str("data"));
    if (!data) return reply->reject(data.error());
    auto modem = find_packet_modem(*inv.args.state<ModemRegistry>("manager"), inv.args.u32("id"));
    if (!modem) return reply->reject(modem.error());
    inv.app->runtime.run_blocking<json>(
        "the transmission",
        [modem = *modem, bytes = std::move(*data)]() -> Result<json> {
            auto r = modem_write(*modem, bytes);
            if (!r) return std::move(r).take_error();
            return json(nullptr);
        },
        [reply](Result<json> r) { reply->answer(r); });
}

}  // namespace

void register_modem_commands(Router& router) {
    const auto manager = arg::state<ModemRegistry>("manager");
    router.add(task_command(
        "modem_start", {arg::record<StartOptions>("options", "StartOptions", read_start_options)},
        {manager}, start));
    router.add(
        task_command("modem_write", {arg::u32("id"), arg::string("data")}, {manager}, write));
    router.add(blocking_command("modem_stop", {arg::u32("id")}, {manager}, "stopping the modem",
                                [](Invocation& inv) -> Result<json> {
                                    stop_modem(*inv.args.state<ModemRegistry>("manager"),
                                               inv.args.u32("id"));
                                    return json(nullptr);
                                }));
    router.add(main_thread_command(
        "modem_stats", {arg::u32("id")}, {manager}, [](Invocation& inv) -> Result<ordered_json> {
            return modem_stats(*inv.args.state<ModemRegistry>("manager"), inv.args.u32("id"));
        }));
    router.add(main_thread_command("modem_capture", {arg::u32("id"), arg::u32("seconds")},
                                   {manager}, [](Invocation& inv) -> Result<ordered_json> {
                                       auto path = modem_capture(
                                           *inv.args.state<ModemRegistry>("manager"),
                                           inv.args.u32("id"), inv.args.u32("seconds"));
                                       if (!path) return std::move(path).take_error();
                                       return ordered_json(*path);
                                   }));
}

}  // namespace corvane
