#pragma once
// The TCP area's seams on Asio's socket types: the system resolver and bind,
// the test hooks that stand in for them, and the address text. The command
// table and the manager's header stay without Asio.

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

// Seams for tests; empty members use the system's resolver and bind.
struct TcpHooks {
    // Resolves a host that is not an address literal; runs on the blocking pool.
    std::function<Result<std::vector<asio::ip::tcp::endpoint>>(const std::string& host,
                                                               uint16_t port)>
        resolve;
    // Opens `acceptor`, binds it to `at` and starts listening (backlog 128).
    std::function<std::error_code(asio::ip::tcp::acceptor& acceptor,
                                  const asio::ip::tcp::endpoint& at)>
        bind;
};

// The system resolver (getaddrinfo), in its order; the failure is the resolver's text.
Result<std::vector<asio::ip::tcp::endpoint>> resolve_host(const std::string& host, uint16_t port);

// The system's bind: open, SO_REUSEADDR, IPV6_V6ONLY for IPv6, bind, listen with backlog 128.
std::error_code bind_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at);

// "127.0.0.1:5000", "[::1]:5000"; an IPv4-mapped IPv6 address in the IPv4
// form; never a scope.
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace corvane
