#include "tcp/commands.hpp"

#include "tcp/connection_commands.hpp"
#include "tcp/listen.hpp"
#include "tcp/local_addresses.hpp"
#include "tcp/tcp_manager.hpp"

namespace corvane {

namespace {

std::shared_ptr<TcpManager> manager_of(const Invocation& inv) {
    return inv.args.state<TcpManager>("manager");
}

}  // namespace

void register_tcp_commands(Router& router) {
    const auto manager = arg::state<TcpManager>("manager");
    router.add(task_command(
        "tcp_connect", {arg::string("host"), arg::u16("port"), arg::u64("timeoutMs")}, {manager},
        [](Invocation inv, std::shared_ptr<Reply> reply) {
            tcp_connect(manager_of(inv), *inv.app, inv.args.str("host"), inv.args.u16("port"),
                        inv.args.u64("timeoutMs"), [reply](Result<uint32_t> r) {
                            if (r)
                                reply->resolve(*r);
                            else
                                reply->reject(r.error());
                        });
        }));
    router.add(task_command("tcp_write", {arg::u32("id"), arg::string("data")}, {manager},
                            [](Invocation inv, std::shared_ptr<Reply> reply) {
                                tcp_write(manager_of(inv), inv.args.u32("id"), inv.args.str("data"),
                                          [reply](Result<void> r) {
                                              if (r)
                                                  reply->resolve(nullptr);
                                              else
                                                  reply->reject(r.error());
                                          });
                            }));
    router.add(task_command(
        "tcp_close", {arg::u32("id")}, {manager}, [](Invocation inv, std::shared_ptr<Reply> reply) {
            tcp_close(manager_of(inv), inv.args.u32("id"), [reply] { reply->resolve(nullptr); });
        }));
    router.add(task_command(
        "tcp_listen", {arg::u16("port"), arg::boolean("network")}, {manager},
        [](Invocation inv, std::shared_ptr<Reply> reply) {
            tcp_listen(manager_of(inv), *inv.app, inv.args.u16("port"), inv.args.flag("network"),
                       [reply](Result<TcpListening> r) {
                           if (!r) return reply->reject(r.error());
                           reply->resolve(
                               json{{"id", r->id}, {"port", r->port}, {"addresses", r->addresses}});
                       });
        }));
    router.add(task_command("tcp_unlisten", {arg::u32("id")}, {manager},
                            [](Invocation inv, std::shared_ptr<Reply> reply) {
                                tcp_unlisten(manager_of(inv), inv.args.u32("id"),
                                             [reply] { reply->resolve(nullptr); });
                            }));
    router.add(main_thread_command("tcp_local_addresses", {}, {}, [](Invocation&) -> Result<json> {
        return json(tcp_local_addresses());
    }));
}

}  // namespace corvane
