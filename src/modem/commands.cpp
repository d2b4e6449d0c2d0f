#include "modem/commands.hpp"

#include "router.hpp"

#include "modem/modem.hpp"

namespace corvane {
namespace {

constexpr auto options = arg::record<"options", read_start_options>;
constexpr auto id = arg::u32<"id">;
constexpr auto data = arg::string<"data">;
constexpr auto seconds = arg::u32<"seconds">;
constexpr auto manager = arg::state<ModemRegistry, "manager">;

void start(auto inv, std::shared_ptr<Reply> reply) {
    auto registry = inv.args[manager];
    // Read before the body runs, so that a page load meanwhile is seen.
    const uint64_t generation = registry->modems.generation();
    auto start_options = inv.args[options];
    Runtime& runtime = inv.app->runtime;
    runtime.run_blocking<ordered_json>(
        "starting the modem",
        [registry, options = std::move(start_options), generation,
         events = modem_events(inv.app->events)] {
            return start_modem(registry, options, generation, events);
        },
        [reply](Result<ordered_json> r) { reply->answer(r); });
}

// The call takes its place among the modem's writes as it comes, in the
// order the page sent them, and is decoded on a worker; it then waits for
// the transmitter as a queued record, holding no thread: the transmitter's
// thread, or a stop, answers it.
void write(auto inv, std::shared_ptr<Reply> reply) {
    auto modem = find_packet_modem(*inv.args[manager], inv.args[id]);
    std::shared_ptr<WritePlace> place;
    if (modem) place = std::make_shared<WritePlace>(**modem);
    Runtime& runtime = inv.app->runtime;
    runtime.spawn([inv = std::move(inv), modem = std::move(modem), place, reply] {
        // The payload is checked before the modem is.
        auto bytes = decode_payload(inv.args[data]);
        if (!bytes) return reply->reject(bytes.error());
        if (!modem) return reply->reject(modem.error());
        if (const auto& decoded = (*modem)->write_decoded()) decoded(*bytes);
        place->fill(std::move(*bytes), [reply](Result<void> r) {
            if (!r) return reply->reject(r.error());
            reply->answer(Result<json>(json(nullptr)));
        });
    });
}

}  // namespace

void register_modem_commands(Router& router) {
    router.add(task_command(
        "modem_start", with(options, manager),
        [](auto inv, std::shared_ptr<Reply> reply) { start(std::move(inv), std::move(reply)); }));
    router.add(in_order_command(
        "modem_write", with(id, data, manager),
        [](auto inv, std::shared_ptr<Reply> reply) { write(std::move(inv), std::move(reply)); }));
    router.add(blocking_command("modem_stop", with(id, manager), "stopping the modem",
                                [](auto& inv) -> Result<json> {
                                    stop_modem(*inv.args[manager], inv.args[id]);
                                    return json(nullptr);
                                }));
    router.add(main_thread_command("modem_stats", with(id, manager),
                                   [](auto& inv) -> Result<ordered_json> {
                                       return modem_stats(*inv.args[manager], inv.args[id]);
                                   }));
    router.add(main_thread_command(
        "modem_capture", with(id, seconds, manager), [](auto& inv) -> Result<ordered_json> {
            auto path = modem_capture(*inv.args[manager], inv.args[id], inv.args[seconds]);
            if (!path) return std::move(path).take_error();
            return ordered_json(*path);
        }));
}

}  // namespace corvane
