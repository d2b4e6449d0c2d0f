#include "garmin/commands.hpp"

#include <fmt/format.h>

#include "garmin/link.hpp"

namespace corvane {
namespace {

using garmin::GarminRegistry;

void run(Invocation& inv, const std::shared_ptr<Reply>& reply, std::string label,
         std::function<Result<ordered_json>()> body) {
    inv.app->runtime.run_blocking<ordered_json>(
        std::move(label), std::move(body), [reply](Result<ordered_json> r) { reply->answer(r); });
}

void os_invoke(Invocation inv, std::shared_ptr<Reply> reply) {
    const std::string& name = inv.args.str("name");
    const json& args = inv.args.value("args");
    auto registry = garmin::garmin_registry(inv.app->state);
    if (name == "garmin_list") {
        run(inv, reply, "listing Garmin devices", [registry]() -> Result<ordered_json> {
            ordered_json out = ordered_json::array();
            size_t n = 0;
            for (const auto& d : garmin::list_garmin_devices(*registry)) {
                ordered_json entry;
                entry["port"] = fmt::format("garmin:{}", ++n);
                entry["name"] = d.name ? ordered_json(*d.name) : ordered_json(nullptr);
                out.push_back(std::move(entry));
            }
            return out;
        });
    } else if (name == "garmin_open") {
        const json* port = args.is_object() && args.contains("port") ? &args["port"] : nullptr;
        if (!port || !port->is_string()) return reply->reject("garmin_open needs a port");
        EventSink& events = inv.app->events;
        run(inv, reply, "opening the Garmin",
            [registry, &events, port = port->get<std::string>()]() -> Result<ordered_json> {
                auto id = garmin::open_garmin_link(registry, events, port);
                if (!id) return std::move(id).take_error();
                return ordered_json(*id);
            });
    } else if (name == "garmin_close") {
        const json* id = args.is_object() && args.contains("id") ? &args["id"] : nullptr;
        const bool integer = id && (id->is_number_unsigned() ||
                                    (id->is_number_integer() && id->get<int64_t>() >= 0));
        if (!integer) return reply->reject("garmin_close needs an id");
        const uint64_t value = id->get<uint64_t>();
        run(inv, reply, "closing the Garmin", [registry, value]() -> Result<ordered_json> {
            // An id beyond the u32 range names no link.
            if (value <= UINT32_MAX)
                garmin::close_garmin_link(*registry, static_cast<uint32_t>(value));
            return ordered_json(nullptr);
        });
    } else {
        reply->reject(fmt::format("this platform has no command called {}", name));
    }
}

}  // namespace

void register_garmin_commands(Router& router) {
    router.add(
        task_command("os_invoke", {arg::string("name"), arg::any_json("args")}, {}, os_invoke));
}

}  // namespace corvane
