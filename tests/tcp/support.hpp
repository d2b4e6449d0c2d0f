#pragma once
// A loopback peer for the TCP tests (plain blocking sockets with time-outs, so
// a fault fails a test instead of hanging it) and a fixture that routes calls
// to the TCP commands the way the page does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "router_harness.hpp"
#include "tcp/commands.hpp"
#include "tcp/sockets.hpp"
#include "tcp/tcp_manager.hpp"

namespace corvane::test {

using namespace std::chrono_literals;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A listening socket on `address` ("127.0.0.1" or "::1"); *port 0 lets the system choose.
Fd listen_on(const std::string& address, uint16_t* port, int backlog = 16);
// A blocking connect; an invalid Fd when it fails.
Fd connect_to(const std::string& address, uint16_t port);
// The next pending connection, or an invalid Fd after the time-out.
Fd accept_one(const Fd& listener, std::chrono::milliseconds timeout);
bool write_all(const Fd& fd, const Bytes& bytes);
// Reads until `count` bytes or the end of the stream or the time-out.
Bytes read_up_to(const Fd& fd, size_t count, std::chrono::milliseconds timeout);
// True when the peer closed (EOF or reset) within the time-out.
bool sees_end(const Fd& fd, std::chrono::milliseconds timeout);
// True once at least `bytes` wait unread in the socket's receive buffer.
bool unread_at_least(const Fd& fd, size_t bytes, std::chrono::milliseconds timeout);
// A port on which nothing listens (bound, then released).
uint16_t free_port(const std::string& address);
bool have_ipv6_loopback();

Bytes pattern(size_t n, uint8_t seed = 0);

using test::Answer;

class TcpFixture : public RouterHarness {
  public:
    TcpFixture();
    ~TcpFixture();

    // tcp-data of one connection, decoded and joined, and how many events it took.
    Bytes data_of(uint32_t id, size_t* events = nullptr) const;
    // Waits until `bytes` of data arrived for the id.
    bool wait_data(uint32_t id, size_t bytes, std::chrono::milliseconds timeout) const;
    std::vector<json> closed_events(uint32_t id) const;
    bool wait_closed(uint32_t id, std::chrono::milliseconds timeout) const;
    // Waits until no task holds the manager any more: every reader and accept
    // task has ended (and made its last report).
    bool tasks_ended(std::chrono::milliseconds timeout) const;
    std::vector<json> accepted_events() const;

    // Seams the manager calls into; empty ones use the system's. A call
    // already running keeps the seam it started with.
    using ResolveHook =
        std::function<Result<std::vector<asio::ip::tcp::endpoint>>(const std::string&, uint16_t)>;
    using BindHook =
        std::function<std::error_code(asio::ip::tcp::acceptor&, const asio::ip::tcp::endpoint&)>;
    void set_resolve(ResolveHook hook);
    void set_bind(BindHook hook);

    std::shared_ptr<TcpManager> manager;

  private:
    std::mutex hooks_mu_;
    ResolveHook resolve_hook_;
    BindHook bind_hook_;
};

}  // namespace corvane::test
