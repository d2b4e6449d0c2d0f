/*
 * Wires the TCP area into the host. It adds the TCP commands and registers a TcpManager at the
 * Register start stage. It also adds a page-load closer that closes every TCP link and describes
 * what it closed.
 */
#include "tcp/install.hpp"

#include "tcp/commands.hpp"

namespace corvane {

std::vector<std::string> tcp_note_items(const TcpPageLoadClosed& closed) {
    std::vector<std::string> items;
    // A zero count gives no item, so when nothing was closed the list is empty.
    if (closed.connections > 0)
        items.push_back(counted_item(closed.connections, "1 TCP socket", "TCP sockets"));
    if (closed.listeners > 0)
        items.push_back(counted_item(closed.listeners, "1 listening port", "listening ports"));
    return items;
}

PageLoadCloser tcp_page_load_closer() {
    return links_closer<TcpManager>(
        [](TcpManager& m) { return tcp_note_items(close_tcp_for_page_load(m)); });
}

void install_tcp_area(Host& host) {
    host.add_commands([](Router& router) { register_tcp_commands(router); });
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        c.state.manage(std::make_shared<TcpManager>());
        return ok();
    });
    host.add_page_load_closer(tcp_page_load_closer());
}

}  // namespace corvane
