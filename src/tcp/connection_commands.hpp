#pragma once
// The bodies of tcp_connect, tcp_write and tcp_close. Each answers through
// `done` exactly once, possibly from another thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "router_fwd.hpp"
#include "tcp/tcp_manager.hpp"

namespace corvane {

// Resolves, tries IPv4 addresses before IPv6 ones within one deadline, sets
// TCP_NODELAY, files the connection and starts its reader; answers the id.
void tcp_connect(std::shared_ptr<TcpManager> manager, App app, std::string host, uint16_t port,
                 uint64_t timeout_ms, std::function<void(Result<uint32_t>)> done);

void tcp_write(std::shared_ptr<TcpManager> manager, uint32_t id, std::string_view data,
               std::function<void(Result<void>)> done);

// Answers once the sending side is shut down, or at once for an unknown id.
void tcp_close(std::shared_ptr<TcpManager> manager, uint32_t id, std::function<void()> done);

}  // namespace corvane
