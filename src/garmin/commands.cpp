/*
 * Serves the os_invoke command, dispatching on its name to list, open or close Garmin links in the
 * shared registry. Argument checks reject on the calling side before any work starts. The device
 * work runs through the runtime's run_blocking, whose callback answers the reply with the body's
 * result.
 */
#include "garmin/commands.hpp"

#include "router.hpp"

#include <fmt/format.h>

#include "garmin/link.hpp"

namespace corvane {
namespace {

using garmin::GarminRegistry;

constexpr auto name = arg::string<"name">;
constexpr auto args = arg::any_json<"args">;

void run(App& app, const std::shared_ptr<Reply>& reply, std::string label,
         std::function<Result<ordered_json>()> body) {
    app.runtime.run_blocking<ordered_json>(std::move(label), std::move(body),
                                           [reply](Result<ordered_json> r) { reply->answer(r); });
}

void os_invoke(auto inv, std::shared_ptr<Reply> reply) {
    const std::string& command = inv.args[name];
    const json& given = inv.args[args];
    // garmin_registry files a registry on first use, so the commands find one even if none was
    // filed yet.
    auto registry = garmin::garmin_registry(inv.app->state);
    if (command == "garmin_list") {
        run(*inv.app, reply, "listing Garmin devices", [registry]() -> Result<ordered_json> {
            ordered_json out = ordered_json::array();
            size_t n = 0;
            for (const auto& d : garmin::list_garmin_devices(*registry)) {
                ordered_json entry;
                // Ports are numbered from 1 in the order list returns, so the second device is
                // garmin:2; garmin_open looks the number up again in a fresh listing.
                entry["port"] = fmt::format("garmin:{}", ++n);
                entry["name"] = d.name ? ordered_json(*d.name) : ordered_json(nullptr);
                out.push_back(std::move(entry));
            }
            return out;
        });
    } else if (command == "garmin_open") {
        const json* port = given.is_object() && given.contains("port") ? &given["port"] : nullptr;
        if (!port || !port->is_string()) return reply->reject("garmin_open needs a port");
        EventSink& events = inv.app->events;
        run(*inv.app, reply, "opening the Garmin",
            [registry, &events, port = port->get<std::string>()]() -> Result<ordered_json> {
                auto id = garmin::open_garmin_link(registry, events, port);
                if (!id) return std::move(id).take_error();
                return ordered_json(*id);
            });
    } else if (command == "garmin_close") {
        const json* id = given.is_object() && given.contains("id") ? &given["id"] : nullptr;
        // Accepts an unsigned number or a signed integer that is not negative; for example -1 and
        // 2.5 are rejected before any work is started.
        const bool integer = id && (id->is_number_unsigned() ||
                                    (id->is_number_integer() && id->get<int64_t>() >= 0));
        if (!integer) return reply->reject("garmin_close needs an id");
        const uint64_t value = id->get<uint64_t>();
        run(*inv.app, reply, "closing the Garmin", [registry, value]() -> Result<ordered_json> {
            // An id beyond the u32 range names no link.
            if (value <= UINT32_MAX)
                garmin::close_garmin_link(*registry, static_cast<uint32_t>(value));
            // Closing an unknown or already closed id still answers null.
            return ordered_json(nullptr);
        });
    } else {
        reply->reject(fmt::format("this platform has no command called {}", command));
    }
}

}  // namespace

void register_garmin_commands(Router& router) {
    router.add(
        task_command("os_invoke", with(name, args), [](auto inv, std::shared_ptr<Reply> reply) {
            os_invoke(std::move(inv), std::move(reply));
        }));
}

}  // namespace corvane
