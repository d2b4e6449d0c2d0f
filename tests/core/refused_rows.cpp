// Rows that must not compile: the router-refuses-rows test builds this file
// and expects each of these mistakes to be named. Never part of the build.

#include "router.hpp"

namespace corvane {
namespace {

struct Links {};
struct Store {};

constexpr auto id = arg::u32<"id">;
constexpr auto data = arg::string<"data">;
constexpr auto port = arg::u16<"port">;
constexpr auto manager = arg::state<Links, "manager">;
constexpr auto store = arg::state<Store, "store">;

void rows(Router& router) {
    // Reads `port`, which belongs to another row.
    router.add(task_command(
        "tcp_write", with(id, data, manager),
        [](auto inv, std::shared_ptr<Reply> reply) { reply->resolve(inv.args[port]); }));
    // Reads a managed object its row does not list.
    router.add(main_thread_command("kv_all", with(manager), [](auto& inv) -> Result<json> {
        (void)inv.args[store];
        return json(nullptr);
    }));
    // Lists one key twice, under two kinds.
    router.add(main_thread_command("tcp_close", with(id, arg::string<"id">),
                                   [](auto&) -> Result<json> { return json(nullptr); }));
}

}  // namespace

void refused_rows(Router& router) {
    rows(router);
}

}  // namespace corvane
