/*
 * Registers the serial commands with the router. Each argument is declared once as a typed
 * descriptor and read by indexing an invocation's args. List and close run as blocking commands.
 * Open, write and set_signals check their arguments on the calling thread, then move the device
 * work to the runtime's blocking pool and answer the reply when it completes. Open records the
 * manager's port generation before queuing, so open_serial_link receives the value seen when the
 * command arrived.
 */
#include "serial/commands.hpp"

#include "router.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "serial/port_list.hpp"
#include "serial/serial_link.hpp"

namespace corvane {
namespace {

constexpr auto port = arg::string<"port">;
constexpr auto baud_rate = arg::u32<"baudRate">;
constexpr auto dtr = arg::boolean<"dtr">;
constexpr auto rts = arg::boolean<"rts">;
constexpr auto id = arg::u32<"id">;
constexpr auto data = arg::string<"data">;
// These may be absent, unlike dtr and rts above; whatever is given is passed on to
// set_serial_lines as it is.
constexpr auto dtr_change = arg::opt_boolean<"dtr">;
constexpr auto rts_change = arg::opt_boolean<"rts">;
constexpr auto manager = arg::state<SerialManager, "manager">;

json answer_list(const std::vector<SerialPortInfo>& ports) {
    json out = json::array();
    for (const auto& p : ports)
        out.push_back(json(serial_port_json(p)));
    return out;
}

void serial_open(auto inv, std::shared_ptr<Reply> reply) {
    const std::string path = inv.args[port];
    const uint32_t baud = inv.args[baud_rate];
    const bool dtr_on = inv.args[dtr];
    const bool rts_on = inv.args[rts];
    // Refused at once, before any blocking work, with the path shown in the message.
    if (baud == 0) {
        reply->reject(fmt::format("failed to open {}: baud rate must not be 0", shown_text(path)));
        return;
    }
    auto links = inv.args[manager];
    // Read now, before the open waits in the pool, and handed to open_serial_link.
    const uint64_t generation = links->ports.generation();
    EventSink& events = inv.app->events;
    Runtime& runtime = inv.app->runtime;
    runtime.run_blocking<json>(
        fmt::format("opening {}", shown_text(path)),
        [=, &events]() -> Result<json> {
            auto opened = open_serial_link(links, events, path, baud, dtr_on, rts_on, generation);
            if (!opened) return std::move(opened).take_error();
            return json(*opened);
        },
        [reply](Result<json> r) { reply->answer(r); });
}

void serial_write(auto inv, std::shared_ptr<Reply> reply) {
    // The payload is decoded and the link looked up before queuing, so either failure rejects
    // without touching the device.
    auto bytes = decode_payload(inv.args[data]);
    if (!bytes) return reply->reject(bytes.error());
    auto link = find_serial_link(*inv.args[manager], inv.args[id]);
    if (!link) return reply->reject(link.error());
    Runtime& runtime = inv.app->runtime;
    runtime.run_blocking<json>(
        "serial write",
        [link = *link, bytes = std::move(*bytes)]() -> Result<json> {
            auto r = write_serial_link(*link, bytes);
            if (!r) return std::move(r).take_error();
            // A successful write answers null.
            return json(nullptr);
        },
        [reply](Result<json> r) { reply->answer(r); });
}

void serial_set_signals(auto inv, std::shared_ptr<Reply> reply) {
    auto link = find_serial_link(*inv.args[manager], inv.args[id]);
    if (!link) return reply->reject(link.error());
    Runtime& runtime = inv.app->runtime;
    runtime.run_blocking<json>(
        "setting serial control lines",
        [link = *link, dtr = inv.args[dtr_change], rts = inv.args[rts_change]]() -> Result<json> {
            auto r = set_serial_lines(*link, dtr, rts);
            if (!r) return std::move(r).take_error();
            return json(nullptr);
        },
        [reply](Result<json> r) { reply->answer(r); });
}

}  // namespace

void register_serial_commands(Router& router) {
    router.add(
        blocking_command("serial_list", with(), "listing serial ports", [](auto&) -> Result<json> {
            auto ports = list_serial_ports();
            if (!ports) return std::move(ports).take_error();
            return answer_list(*ports);
        }));
    router.add(task_command("serial_open", with(port, baud_rate, dtr, rts, manager),
                            [](auto inv, std::shared_ptr<Reply> reply) {
                                serial_open(std::move(inv), std::move(reply));
                            }));
    router.add(task_command("serial_write", with(id, data, manager),
                            [](auto inv, std::shared_ptr<Reply> reply) {
                                serial_write(std::move(inv), std::move(reply));
                            }));
    router.add(task_command("serial_set_signals", with(id, dtr_change, rts_change, manager),
                            [](auto inv, std::shared_ptr<Reply> reply) {
                                serial_set_signals(std::move(inv), std::move(reply));
                            }));
    router.add(blocking_command("serial_close", with(id, manager), "closing serial link",
                                [](auto& inv) -> Result<json> {
                                    // The answer is null, whatever close_serial_link found.
                                    close_serial_link(*inv.args[manager], inv.args[id]);
                                    return json(nullptr);
                                }));
}

}  // namespace corvane
