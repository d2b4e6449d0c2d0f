#include "tcp/tcp_manager.hpp"

#include "tcp/connection.hpp"

namespace corvane {

std::shared_ptr<TcpManager> new_tcp_manager() {
    return std::make_shared<TcpManager>();
}

uint32_t TcpManager::draw_id() {
    for (;;) {
        const uint32_t id = next_id.fetch_add(1);
        if (id == 0) continue;  // only after a wrap: 0 was never an id
        // A live id can only meet a fresh draw after 2^32 draws; skip it then.
        // The maps are looked at one after the other, never together.
        {
            std::lock_guard lock(connections_mu);
            if (connections.count(id)) continue;
        }
        {
            std::lock_guard lock(listeners_mu);
            if (listeners.count(id)) continue;
        }
        return id;
    }
}

void signal_listener_stop(const TcpListenerEntry& entry) {
    entry.stop.set();
}

void close_accepted_connections(TcpManager& manager,
                                const std::function<bool(std::optional<uint32_t>)>& filter) {
    std::vector<std::shared_ptr<TcpConnection>> taken;
    {
        std::lock_guard lock(manager.connections_mu);
        for (auto it = manager.connections.begin(); it != manager.connections.end();) {
            if (filter(it->second->listener)) {
                taken.push_back(std::move(it->second));
                it = manager.connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : taken) {
        c->stop.stop();
        shut_down_writer(std::move(c));
    }
}

TcpPageLoadClosed close_tcp_for_page_load(TcpManager& manager) {
    TcpPageLoadClosed closed;
    std::map<uint32_t, std::shared_ptr<TcpConnection>> connections;
    {
        std::lock_guard lock(manager.connections_mu);
        manager.page_generation.fetch_add(1);
        connections.swap(manager.connections);
    }
    closed.connections = connections.size();
    for (auto& [id, c] : connections) {
        c->stop.stop();
        shut_down_writer(std::move(c));
    }

    std::map<uint32_t, TcpListenerEntry> listeners;
    {
        std::lock_guard lock(manager.listeners_mu);
        listeners.swap(manager.listeners);
    }
    closed.listeners = listeners.size();
    for (const auto& [id, entry] : listeners)
        signal_listener_stop(entry);
    close_accepted_connections(manager, [](std::optional<uint32_t> l) { return l.has_value(); });
    listeners.clear();  // the accept tasks end on their stop cells; nobody waits for them
    return closed;
}

}  // namespace corvane
