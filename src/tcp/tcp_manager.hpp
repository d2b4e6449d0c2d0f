#pragma once
// The TCP registry of the host: the connections and listening ports that the
// page opened, one id counter shared by both, and the page generation that the
// page-load cleanup advances so that a command still opening a link for the
// old page refuses to file it.
//
// Every socket lives on the runtime's io_context: drop the manager (and let
// the runtime's tasks end) before the runtime itself is destroyed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "core/link_table.hpp"
#include "core/stop_signal.hpp"
#include "tcp/stop_cell.hpp"

namespace corvane {

class TcpConnection;
struct TcpHooks;  // tcp/sockets.hpp

// One listening port: its accept tasks (IPv4 first) and its stop cell.
struct TcpListenerEntry {
    std::vector<StopSignal> tasks;  // each given when its accept task has ended
    StopCellSender stop;
};

// What an id names: a connection or a listening port, exactly one of them.
struct TcpEntry {
    std::shared_ptr<TcpConnection> connection;
    std::shared_ptr<TcpListenerEntry> listener;
};

struct TcpManager {
    TcpManager();
    explicit TcpManager(TcpHooks test_hooks);

    // Connections and listening ports in one table: they share the id counter
    // and the page generation.
    LinkTable<TcpEntry> links;
    const std::shared_ptr<const TcpHooks> hooks;  // never null
};

std::shared_ptr<TcpManager> new_tcp_manager();

// Sets the listener's stop cell; its accept tasks end on it.
void signal_listener_stop(const TcpListenerEntry& entry);

// Takes out the connections whose listener field passes `filter`, then gives
// each its stop signal and shuts down its sending side without waiting.
void close_accepted_connections(TcpManager& manager,
                                const std::function<bool(std::optional<uint32_t>)>& filter);

struct TcpPageLoadClosed {
    size_t connections = 0;
    size_t listeners = 0;
};

// The page-load step: takes every connection and listener while advancing
// the generation, closes them, and counts them. Never waits
// (safe on the main thread); each closed connection's reader still reports
// "tcp-closed" with a null error.
TcpPageLoadClosed close_tcp_for_page_load(TcpManager& manager);

}  // namespace corvane
