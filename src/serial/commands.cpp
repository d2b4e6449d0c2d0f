#include "serial/commands.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "serial/port_list.hpp"
#include "serial/serial_link.hpp"

namespace corvane {
namespace {

json answer_list(const std::vector<SerialPortInfo>& ports) {
    json out = json::array();
    for (const auto& p : ports)
        out.push_back(json(serial_port_json(p)));
    return out;
}

void serial_open(Invocation inv, std::shared_ptr<Reply> reply) {
    const std::string port = inv.args.str("port");
    const uint32_t baud_rate = inv.args.u32("baudRate");
    const bool dtr = inv.args.flag("dtr");
    const bool rts = inv.args.flag("rts");
    if (baud_rate == 0) {
        reply->reject(fmt::format("failed to open {}: baud rate must not be 0", shown_text(port)));
        return;
    }
    auto manager = inv.args.state<SerialManager>("manager");
    const uint64_t generation = manager->ports.generation();
    EventSink& events = inv.app->events;
    inv.app->runtime.run_blocking<json>(
        fmt::format("opening {}", shown_text(port)),
        [=, &events]() -> Result<json> {
            auto id = open_serial_link(manager, events, port, baud_rate, dtr, rts, generation);
            if (!id) return std::move(id).take_error();
            return json(*id);
        },
        [reply](Result<json> r) { reply->answer(r); });
}

void serial_write(Invocation inv, std::shared_ptr<Reply> reply) {
    auto data = decode_payload(inv.args.str("data"));
    if (!data) return reply->reject(data.error());
    auto link = find_serial_link(*inv.args.state<SerialManager>("manager"), inv.args.u32("id"));
    if (!link) return reply->reject(link.error());
    inv.app->runtime.run_blocking<json>(
        "serial write",
        [link = *link, bytes = std::move(*data)]() -> Result<json> {
            auto r = write_serial_link(*link, bytes);
            if (!r) return std::move(r).take_error();
            return json(nullptr);
        },
        [reply](Result<json> r) { reply->answer(r); });
}

void serial_set_signals(Invocation inv, std::shared_ptr<Reply> reply) {
    auto link = find_serial_link(*inv.args.state<SerialManager>("manager"), inv.args.u32("id"));
    if (!link) return reply->reject(link.error());
    inv.app->runtime.run_blocking<json>(
        "setting serial control lines",
        [link = *link, dtr = inv.args.opt_flag("dtr"),
         rts = inv.args.opt_flag("rts")]() -> Result<json> {
            auto r = set_serial_lines(*link, dtr, rts);
            if (!r) return std::move(r).take_error();
            return json(nullptr);
        },
        [reply](Result<json> r) { reply->answer(r); });
}

}  // namespace

void register_serial_commands(Router& router) {
    const auto manager = arg::state<SerialManager>("manager");
    router.add(blocking_command("serial_list", {}, {}, "listing serial ports",
                                [](Invocation&) -> Result<json> {
                                    auto ports = list_serial_ports();
                                    if (!ports) return std::move(ports).take_error();
                                    return answer_list(*ports);
                                }));
    router.add(task_command(
        "serial_open",
        {arg::string("port"), arg::u32("baudRate"), arg::boolean("dtr"), arg::boolean("rts")},
        {manager}, serial_open));
    router.add(task_command("serial_write", {arg::u32("id"), arg::string("data")}, {manager},
                            serial_write));
    router.add(task_command("serial_set_signals",
                            {arg::u32("id"), arg::opt_boolean("dtr"), arg::opt_boolean("rts")},
                            {manager}, serial_set_signals));
    router.add(blocking_command("serial_close", {arg::u32("id")}, {manager}, "closing serial link",
                                [](Invocation& inv) -> Result<json> {
                                    close_serial_link(*inv.args.state<SerialManager>("manager"),
                                                      inv.args.u32("id"));
                                    return json(nullptr);
                                }));
}

}  // namespace corvane
