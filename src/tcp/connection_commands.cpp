/*
 * Resolves host names and opens outgoing TCP connections for the page. A Connector does all its
 * work on one strand. It arms a timer for the whole deadline, then takes a literal address
 * directly or resolves the name on a blocking worker. It then connects to each endpoint in turn,
 * IPv4 first. On success it sets TCP_NODELAY, files the connection under the generation seen at
 * start and starts its reader; every path ends in finish, which answers done at most once.
 */
#include "tcp/connection_commands.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "core/os_error.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "tcp/connection.hpp"
#include "tcp/sockets.hpp"

namespace corvane {

using asio::ip::tcp;

// The port is not given to getaddrinfo but set on each endpoint; families other than IPv4 and IPv6
// are skipped, so the list can come back empty.
Result<std::vector<tcp::endpoint>> resolve_host(const std::string& host, uint16_t port) {
    // getaddrinfo would read the name only up to a NUL.
    if (host.find('\0') != std::string::npos) return fail("the name holds a NUL character");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // With EAI_SYSTEM the cause is in errno, read through last_os_error.
    if (rc != 0) return fail(rc == EAI_SYSTEM ? last_os_error() : std::string(gai_strerror(rc)));
    std::vector<tcp::endpoint> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &in->sin_addr, b.size());
            out.emplace_back(asio::ip::address_v4(b), port);
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &in6->sin6_addr, b.size());
            // The scope id is carried over for link-local IPv6 addresses.
            out.emplace_back(asio::ip::address_v6(b, in6->sin6_scope_id), port);
        }
    }
    ::freeaddrinfo(found);
    return out;
}

namespace {

// Far beyond any run of the program, and far from overflowing the clock.
constexpr uint64_t kLongestBudgetMs = 50ull * 365 * 24 * 3600 * 1000;

class Connector : public std::enable_shared_from_this<Connector> {
  public:
    // timer_ is built on strand_, so the timer handler, the connect handlers and the posted
    // resolve result run one at a time and finished_ needs no lock.
    Connector(std::shared_ptr<TcpManager> manager, App app, std::string host, uint16_t port,
              uint64_t timeout_ms, std::function<void(Result<uint32_t>)> done)
        : manager_(std::move(manager)),
          app_(app),
          host_(std::move(host)),
          port_(port),
          timeout_ms_(timeout_ms),
          done_(std::move(done)),
          strand_(asio::make_strand(app.runtime.io())),
          timer_(strand_) {}

    void start() {
        generation_ = manager_->links.generation();
        // A timeout of 0 becomes a 1 ms budget; a larger timeout than kLongestBudgetMs, e.g.
        // UINT64_MAX, is clamped to it.
        const uint64_t budget_ms = timeout_ms_ == 0 ? 1 : std::min(timeout_ms_, kLongestBudgetMs);
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
        asio::post(strand_, [self = shared_from_this()] { self->begin(); });
    }

  private:
    void begin() {
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](std::error_code ec) {
            // A cancel from finish arrives with an error code; finished_ covers a wait that
            // completed just before the cancel.
            if (ec || self->finished_) return;
            // Closing the socket makes a pending connect complete, and its handler then sees
            // finished_ set.
            if (self->socket_) {
                std::error_code ignored;
                self->socket_->close(ignored);
            }
            self->finish(self->timed_out());
        });

        std::error_code ec;
        if (host_.find('\0') == std::string::npos) {
            const auto literal = asio::ip::make_address(host_, ec);
            if (!ec) return on_resolved(std::vector<tcp::endpoint>{tcp::endpoint(literal, port_)});
        }
        // A resolve hook, when set, stands in for resolve_host.
        auto resolve = manager_->hooks->resolve ? manager_->hooks->resolve : resolve_host;
        app_.runtime.run_blocking<std::vector<tcp::endpoint>>(
            fmt::format("resolving {}", shown_text(host_)),
            [resolve, host = host_, port = port_] { return resolve(host, port); },
            [self = shared_from_this()](Result<std::vector<tcp::endpoint>> r) {
                // The result comes back onto the strand and is dropped if the connect has already
                // finished.
                asio::post(self->strand_, [self, r = std::move(r)]() mutable {
                    if (!self->finished_) self->on_resolved(std::move(r));
                });
            });
    }

    void on_resolved(Result<std::vector<tcp::endpoint>> r) {
        if (!r)
            return finish(
                fail(fmt::format("could not resolve {}: {}", shown_text(host_), r.error())));
        if (r->empty()) return finish(fail(fmt::format("could not resolve {}", shown_text(host_))));
        endpoints_ = std::move(r).value();
        // Resolver order is kept within each family: [v6a, v4a, v6b, v4b] becomes [v4a, v4b, v6a,
        // v6b].
        std::stable_partition(endpoints_.begin(), endpoints_.end(),
                              [](const tcp::endpoint& e) { return e.address().is_v4(); });
        try_address(0);
    }

    void try_address(size_t i) {
        // All endpoints failed, and last_error_ holds the error of the last attempt.
        if (i == endpoints_.size()) {
            if (os_errno(last_error_) == ECONNREFUSED) return finish(fail("connection refused"));
            return finish(fail(socket_error_text(last_error_)));
        }
        // Checked between attempts; the timer covers an attempt in flight.
        if (std::chrono::steady_clock::now() >= deadline_) return finish(timed_out());
        const auto& at = endpoints_[i];
        // Each attempt opens its own socket, as endpoints can differ in protocol.
        socket_.emplace(strand_);
        std::error_code ec;
        socket_->open(at.protocol(), ec);
        if (ec) {
            last_error_ = ec;
            socket_.reset();
            return try_address(i + 1);
        }
        socket_->async_connect(at, [self = shared_from_this(), i](std::error_code ec) {
            if (self->finished_) return;
            if (ec) {
                self->last_error_ = ec;
                self->socket_.reset();
                return self->try_address(i + 1);
            }
            self->on_connected();
        });
    }

    void on_connected() {
        std::error_code ec;
        socket_->set_option(tcp::no_delay(true), ec);
        if (ec) {
            socket_.reset();
            return finish(fail("failed to set TCP_NODELAY: " + socket_error_text(ec)));
        }
        // An empty listener marks the connection as not accepted, so closing a listener's
        // connections skips it.
        auto made = make_connection(std::move(*socket_), std::nullopt);
        socket_.reset();
        // The add is refused with this message when the generation changed since start.
        auto filed = manager_->links.add(
            TcpEntry{made.connection, nullptr}, generation_,
            "the window loaded another page while the connection was being made");
        if (!filed) {
            made = {};  // closes the socket; the drawn id is lost
            return finish(std::move(filed).take_error());
        }
        const uint32_t id = *filed;
        run_connection_reader(manager_, app_, id, std::move(made.link), std::move(made.stop));
        finish(id);
    }

    // Reports the requested timeout, not the clamped budget, so a timeout of 0 reads "timed out
    // after 0 ms".
    Error timed_out() const { return fail(fmt::format("timed out after {} ms", timeout_ms_)); }

    void finish(Result<uint32_t> r) {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        done_(std::move(r));
    }

    std::shared_ptr<TcpManager> manager_;
    App app_;
    std::string host_;
    uint16_t port_;
    uint64_t timeout_ms_;
    std::function<void(Result<uint32_t>)> done_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;
    uint64_t generation_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::vector<tcp::endpoint> endpoints_;
    std::optional<tcp::socket> socket_;
    std::error_code last_error_;
    bool finished_ = false;
};

}  // namespace

void tcp_connect(std::shared_ptr<TcpManager> manager, App app, std::string host, uint16_t port,
                 uint64_t timeout_ms, std::function<void(Result<uint32_t>)> done) {
    // The Connector lives on through the self captures of its pending handlers.
    std::make_shared<Connector>(std::move(manager), app, std::move(host), port, timeout_ms,
                                std::move(done))
        ->start();
}

void tcp_write(std::shared_ptr<TcpManager> manager, uint32_t id, std::string_view data,
               std::function<void(Result<void>)> done) {
    auto bytes = decode_payload(data);
    if (!bytes) return done(std::move(bytes).take_error());
    auto entry = manager->links.find(id);
    // An id that names a listener rather than a connection is answered as not open.
    if (!entry || !entry->connection) return done(fail(fmt::format("socket {} is not open", id)));
    // The write keeps the connection alive through shared_from_this until the queued write
    // completes.
    std::shared_ptr<TcpConnection> connection = std::move(entry->connection);
    connection->write(std::move(bytes).value(), std::move(done));
}

void tcp_close(std::shared_ptr<TcpManager> manager, uint32_t id, std::function<void()> done) {
    auto entry =
        manager->links.remove_if(id, [](const TcpEntry& e) { return e.connection != nullptr; });
    if (!entry) return done();
    std::shared_ptr<TcpConnection> connection = std::move(entry->connection);
    connection->stop.stop();
    auto& c = *connection;
    // The shutdown is queued after any earlier writes, and keep holds the connection until it has
    // run.
    c.shut_down_writer([keep = std::move(connection), done = std::move(done)] { done(); });
}

}  // namespace corvane
