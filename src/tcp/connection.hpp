#pragma once
// One TCP connection of the page. Its socket sits on its own strand and every
// use of it runs there: the reader task owns the receiving side, the
// connection's writer serialises writes and the shutdown of the sending side.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <corvane/result.hpp>
#include "core/base64.hpp"
#include "core/stop_signal.hpp"
#include "router_fwd.hpp"

namespace corvane {

struct TcpManager;

// A connected socket bound to a strand; closed when the last holder lets go.
class SocketLink {
  public:
    explicit SocketLink(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    ~SocketLink();
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;

    asio::ip::tcp::socket& socket() { return socket_; }
    asio::any_io_executor strand() { return socket_.get_executor(); }

  private:
    asio::ip::tcp::socket socket_;
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
  public:
    TcpConnection(std::optional<uint32_t> listener, std::shared_ptr<SocketLink> link,
                  StopSignal stop)
        : listener(listener), stop(std::move(stop)), link_(std::move(link)) {}

    const std::optional<uint32_t> listener;
    StopSignal stop;

    // Writes all of `bytes` once the earlier writes and shutdowns are done;
    // writes of one connection never interleave.
    void write(Bytes bytes, std::function<void(Result<void>)> done);

    // Shuts down the sending side after the earlier writes; failures are ignored.
    void shut_down_writer(std::function<void()> done = nullptr);

    const std::shared_ptr<SocketLink>& link() const { return link_; }

  private:
    struct Op {
        bool shutdown = false;
        Bytes bytes;
        std::function<void(Result<void>)> done;
    };
    void run_next();  // on the strand

    std::shared_ptr<SocketLink> link_;
    std::deque<Op> ops_;  // on the strand
    bool busy_ = false;   // on the strand
};

// A connection made from a connected socket, with the parts its reader takes.
struct MadeConnection {
    std::shared_ptr<TcpConnection> connection;
    std::shared_ptr<SocketLink> link;
    StopSignal stop;
};
MadeConnection make_connection(asio::ip::tcp::socket socket, std::optional<uint32_t> listener);

// The reader task: one "tcp-data" per read of up to 8192 bytes until the end
// of the stream, a read error or the stop signal; then it removes the
// connection if it is still registered and reports "tcp-closed" once.
void run_connection_reader(std::shared_ptr<TcpManager> manager, App app, uint32_t id,
                           std::shared_ptr<SocketLink> link, StopSignal stop);

// Shuts down the sending side in the background and lets go of the connection.
void shut_down_writer(std::shared_ptr<TcpConnection> connection);

// The errno value of an OS error, else 0.
int os_errno(const std::error_code& ec);

// The text of a socket error: the system's form for OS errors, else asio's message.
std::string socket_error_text(const std::error_code& ec);

}  // namespace corvane
