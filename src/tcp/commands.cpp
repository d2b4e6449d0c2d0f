/*
 * Registers the TCP commands with the router: five task commands that pass typed arguments to the
 * TcpManager functions and settle the reply from their completion callbacks, and one main-thread
 * command that lists local addresses. The arg descriptors name the JSON key and type each command
 * reads, and the manager is taken from the router's state on every call. Each reply is captured by
 * shared_ptr, so it outlives the handler and is settled when the asynchronous operation finishes.
 */
#include "tcp/commands.hpp"

#include "router.hpp"

#include "tcp/connection_commands.hpp"
#include "tcp/listen.hpp"
#include "tcp/local_addresses.hpp"
#include "tcp/tcp_manager.hpp"

namespace corvane {

namespace {

// The quoted strings are the argument keys the page sends; port reads as a 16-bit value, so its
// range is 0 to 65535.
constexpr auto host = arg::string<"host">;
constexpr auto port = arg::u16<"port">;
constexpr auto timeout_ms = arg::u64<"timeoutMs">;
constexpr auto id = arg::u32<"id">;
constexpr auto data = arg::string<"data">;
constexpr auto network = arg::boolean<"network">;
constexpr auto manager = arg::state<TcpManager, "manager">;

}  // namespace

void register_tcp_commands(Router& router) {
    router.add(task_command("tcp_connect", with(host, port, timeout_ms, manager),
                            [](auto inv, std::shared_ptr<Reply> reply) {
                                tcp_connect(inv.args[manager], *inv.app, inv.args[host],
                                            inv.args[port], inv.args[timeout_ms],
                                            [reply](Result<uint32_t> r) {
                                                // Success resolves with the new connection's id; a
                                                // failure rejects with its text.
                                                if (r)
                                                    reply->resolve(*r);
                                                else
                                                    reply->reject(r.error());
                                            });
                            }));
    router.add(task_command(
        "tcp_write", with(id, data, manager), [](auto inv, std::shared_ptr<Reply> reply) {
            tcp_write(inv.args[manager], inv.args[id], inv.args[data],
                      [reply](Result<void> r) { reply->answer(answer_null(std::move(r))); });
        }));
    router.add(
        task_command("tcp_close", with(id, manager), [](auto inv, std::shared_ptr<Reply> reply) {
            // The callback carries no result, so this reply always resolves with null.
            tcp_close(inv.args[manager], inv.args[id], [reply] { reply->resolve(nullptr); });
        }));
    router.add(task_command(
        "tcp_listen", with(port, network, manager), [](auto inv, std::shared_ptr<Reply> reply) {
            tcp_listen(inv.args[manager], *inv.app, inv.args[port], inv.args[network],
                       [reply](Result<TcpListening> r) {
                           // A failure rejects; a success answers with the listener's id, its port
                           // and the addresses it can be reached at.
                           if (!r) return reply->reject(r.error());
                           reply->resolve(
                               json{{"id", r->id}, {"port", r->port}, {"addresses", r->addresses}});
                       });
        }));
    router.add(
        task_command("tcp_unlisten", with(id, manager), [](auto inv, std::shared_ptr<Reply> reply) {
            tcp_unlisten(inv.args[manager], inv.args[id], [reply] { reply->resolve(nullptr); });
        }));
    // Runs directly on the main thread and answers at once, with no background task.
    router.add(main_thread_command("tcp_local_addresses", with(), [](auto&) -> Result<json> {
        return json(tcp_local_addresses());
    }));
}

}  // namespace corvane
