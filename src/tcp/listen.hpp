#pragma once
// The bodies of tcp_listen and tcp_unlisten: a port opened on IPv4 and, when
// possible, on IPv6 with the same number, one accept task per socket, and
// every accepted connection filed as a TCP connection of the page.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <corvane/result.hpp>
#include "router_fwd.hpp"
#include "tcp/tcp_manager.hpp"

namespace corvane {

struct TcpListening {
    uint32_t id = 0;
    uint16_t port = 0;
    std::vector<std::string> addresses;
};

// At most this many registered connections accepted by one listener.
inline constexpr size_t kMaxAcceptedPerListener = 16;

void tcp_listen(std::shared_ptr<TcpManager> manager, App app, uint16_t port, bool network,
                std::function<void(Result<TcpListening>)> done);

// Answers once every accept task of the listener has ended (its sockets are closed).
void tcp_unlisten(std::shared_ptr<TcpManager> manager, uint32_t id, std::function<void()> done);

}  // namespace corvane
