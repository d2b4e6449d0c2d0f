/*
 * Builds the TCP registry and closes its entries without ever waiting: a connection gets its stop
 * signal and a writer shutdown, and a listener gets its stop cell set so that its accept tasks end
 * on their own. The page-load path first takes every entry out of the link table. It then closes
 * the direct connections, sets each listener's stop cell, and finally sweeps any connection that
 * names a listener.
 */
#include "tcp/tcp_manager.hpp"

#include "tcp/connection.hpp"
#include "tcp/sockets.hpp"

namespace corvane {

TcpManager::TcpManager() : hooks(std::make_shared<const TcpHooks>()) {}

TcpManager::TcpManager(TcpHooks test_hooks)
    : hooks(std::make_shared<const TcpHooks>(std::move(test_hooks))) {}

std::shared_ptr<TcpManager> new_tcp_manager() {
    return std::make_shared<TcpManager>();
}

void signal_listener_stop(const TcpListenerEntry& entry) {
    entry.stop.set();
}

void close_accepted_connections(TcpManager& manager,
                                const std::function<bool(std::optional<uint32_t>)>& filter) {
    auto taken = manager.links.take_if([&](uint32_t, const TcpEntry& e) {
        return e.connection && filter(e.connection->listener);
    });
    for (auto& [id, e] : taken) {
        e.connection->stop.stop();
        shut_down_writer(std::move(e.connection));
    }
}

TcpPageLoadClosed close_tcp_for_page_load(TcpManager& manager) {
    TcpPageLoadClosed closed;
    std::vector<std::shared_ptr<TcpListenerEntry>> listeners;
    // Listener entries are held back here so that their stop cells are set only after every
    // connection taken in this pass is closed.
    for (auto& [id, e] : manager.links.take_all()) {
        if (e.listener) {
            listeners.push_back(std::move(e.listener));
            continue;
        }
        ++closed.connections;
        e.connection->stop.stop();
        shut_down_writer(std::move(e.connection));
    }

    closed.listeners = listeners.size();
    for (const auto& entry : listeners)
        signal_listener_stop(*entry);
    // A connection accepted by a listener and filed after take_all would escape the first pass;
    // this sweep takes any entry still in the table whose listener field is set.
    close_accepted_connections(manager, [](std::optional<uint32_t> l) { return l.has_value(); });
    listeners.clear();  // the accept tasks end on their stop cells; nobody waits for them
    return closed;
}

}  // namespace corvane
