/*
 * Opens listening ports for the page and files each accepted connection as one of its TCP
 * connections. tcp_listen binds IPv4 first, then IPv6 on the port actually bound, and draws one id
 * for both. It gives each socket an AcceptTask on its own strand that watches the entry's stop
 * cell. Each task accepts until stopped, files connections under the listener's cap and
 * generation, and emits "tcp-accepted". tcp_unlisten removes the entry, gives the stop, closes the
 * listener's connections and answers once every task has given its finished signal.
 */
#include "tcp/listen.hpp"

#include <fmt/format.h>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "tcp/connection.hpp"
#include "tcp/sockets.hpp"

namespace corvane {

using json = nlohmann::json;

using asio::ip::tcp;

// The steps stop at the first error, which is returned; reuse_address lets the port be bound again
// while old connections on it linger in TIME_WAIT.
std::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& at) {
    std::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Without it the IPv6 wildcard would also claim the IPv4 port, and fail.
    if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(128, ec);
    return ec;
}

std::string socket_address_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(),
                           endpoint.port());
    v6.scope_id(0);
    return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
}

namespace {

// acceptor_ and pause_ share the acceptor's strand, so every handler of the task runs one at a
// time and its flags need no lock.
class AcceptTask : public std::enable_shared_from_this<AcceptTask> {
  public:
    AcceptTask(tcp::acceptor acceptor, std::shared_ptr<StopCell> cell,
               std::shared_ptr<TcpManager> manager, App app, uint32_t listener, uint64_t generation)
        : acceptor_(std::move(acceptor)),
          pause_(acceptor_.get_executor()),
          cell_(std::move(cell)),
          manager_(std::move(manager)),
          app_(app),
          listener_(listener),
          generation_(generation) {}

    StopSignal finished;  // given when the task has ended and its socket is closed

    void start() {
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            std::weak_ptr<AcceptTask> weak = self;
            // The weak pointer keeps the stop cell's callback from holding the task alive; on_stop
            // is posted onto the task's strand.
            self->cell_->watch([weak] {
                if (auto t = weak.lock())
                    asio::post(t->acceptor_.get_executor(), [t] { t->on_stop(); });
            });
            self->accept_next();
        });
    }

  private:
    // Cancelling completes a pending accept or pause wait early, and the next step then sees
    // stopping_ and ends the task.
    void on_stop() {
        stopping_ = true;
        std::error_code ignored;
        acceptor_.cancel(ignored);
        pause_.cancel();
    }

    void accept_next() {
        if (stopping_) return end();
        // Each connection gets its own strand.
        asio::any_io_executor strand = asio::make_strand(app_.runtime.io());
        // peer_ receives the remote endpoint and is read in on_accept before the next accept
        // reuses it.
        acceptor_.async_accept(strand, peer_,
                               [self = shared_from_this()](std::error_code ec, tcp::socket s) {
                                   self->on_accept(ec, std::move(s));
                               });
    }

    void on_accept(std::error_code ec, tcp::socket socket) {
        if (stopping_) return end();
        if (ec) {
            // Out of descriptors and the like: try again a little later.
            pause_.expires_after(std::chrono::milliseconds(100));
            pause_.async_wait(
                [self = shared_from_this()](std::error_code) { self->accept_next(); });
            return;
        }
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto made = make_connection(std::move(socket), listener_);
        bool full = false;
        // The check refuses once the stop cell holds a value, or when this listener already has
        // kMaxAcceptedPerListener registered connections, e.g. a 17th while 16 are open.
        const auto filed = manager_->links.add_if(
            TcpEntry{made.connection, nullptr}, generation_, [&](const auto& entries) {
                if (cell_->value()) return false;
                size_t mine = 0;
                for (const auto& [other, e] : entries)
                    mine += e.connection && e.connection->listener == listener_;
                full = mine >= kMaxAcceptedPerListener;
                return !full;
            });
        if (!filed) {
            made = {};  // closed without any event; the id is lost
            // Past the cap the task keeps accepting, and any other refusal ends it.
            return full ? accept_next() : end();
        }
        const uint32_t id = *filed;
        app_.events.emit(
            "tcp-accepted",
            json{{"listener", listener_}, {"id", id}, {"peer", socket_address_text(peer_)}});
        run_connection_reader(manager_, app_, id, std::move(made.link), std::move(made.stop));
        accept_next();
    }

    void end() {
        // finished is given at most once, after the acceptor is closed.
        if (ended_) return;
        ended_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        finished.stop();
    }

    tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    std::shared_ptr<StopCell> cell_;
    std::shared_ptr<TcpManager> manager_;
    App app_;
    uint32_t listener_;
    uint64_t generation_;
    tcp::endpoint peer_;
    bool stopping_ = false;
    bool ended_ = false;
};

std::string bind_failure(uint16_t port, const std::error_code& ec) {
    // EACCES often comes from a port below 1024 without privilege; EADDRINUSE comes from a port
    // held by another socket.
    if (os_errno(ec) == EACCES)
        return fmt::format("this system does not let the app listen on port {}", port);
    if (os_errno(ec) == EADDRINUSE)
        return fmt::format("port {} is in use by another program", port);
    return fmt::format("could not listen on port {}: {}", port, socket_error_text(ec));
}

}  // namespace

void tcp_listen(std::shared_ptr<TcpManager> manager, App app, uint16_t port, bool network,
                std::function<void(Result<TcpListening>)> done) {
    // Taken before binding, so a page load during the call makes filing fail.
    const uint64_t generation = manager->links.generation();
    const asio::ip::address v4 = network ? asio::ip::address(asio::ip::address_v4::any())
                                         : asio::ip::address(asio::ip::address_v4::loopback());
    const asio::ip::address v6 = network ? asio::ip::address(asio::ip::address_v6::any())
                                         : asio::ip::address(asio::ip::address_v6::loopback());
    auto bind = manager->hooks->bind ? manager->hooks->bind : bind_listener;
    auto& io = app.runtime.io();

    std::vector<tcp::acceptor> acceptors;
    acceptors.emplace_back(asio::make_strand(io));
    // A port of 0 lets the system choose; e.g. if it picks 54321, local.port() reads 54321 and the
    // IPv6 socket is asked for the same.
    std::error_code ec = bind(acceptors[0], tcp::endpoint(v4, port));
    if (ec) return done(fail(bind_failure(port, ec)));
    const auto local = acceptors[0].local_endpoint(ec);
    if (ec) return done(fail("could not listen: " + socket_error_text(ec)));
    const uint16_t bound_port = local.port();

    tcp::acceptor second(asio::make_strand(io));
    // bind returns an empty error_code on success; if IPv6 fails, the listener runs on IPv4 alone.
    if (!bind(second, tcp::endpoint(v6, bound_port))) acceptors.push_back(std::move(second));

    TcpListening answer{0, bound_port, {}};
    // An address whose local_endpoint fails is left out of the answer.
    for (auto& a : acceptors) {
        const auto at = a.local_endpoint(ec);
        if (!ec) answer.addresses.push_back(socket_address_text(at));
    }
    // The id is drawn before filing because each task needs it to tag its connections.
    answer.id = manager->links.draw_id();

    auto entry = std::make_shared<TcpListenerEntry>();
    std::vector<std::shared_ptr<AcceptTask>> tasks;
    for (auto& a : acceptors) {
        // Each task watches the entry's stop cell, and its finished signal is kept in the entry
        // for tcp_unlisten to wait on.
        tasks.push_back(std::make_shared<AcceptTask>(std::move(a), entry->stop.watcher(), manager,
                                                     app, answer.id, generation));
        entry->tasks.push_back(tasks.back()->finished);
    }
    auto filed =
        manager->links.file(answer.id, TcpEntry{nullptr, entry}, generation,
                            "the window loaded another page while the port was being opened");
    if (!filed) {
        entry.reset();
        tasks.clear();  // never started: their sockets close here
        return done(std::move(filed).take_error());
    }
    // Started once filed: a page load or unlisten meanwhile has set the stop
    // cell already, and the tasks end on it at once.
    for (auto& t : tasks)
        t->start();
    done(std::move(answer));
}

void tcp_unlisten(std::shared_ptr<TcpManager> manager, uint32_t id, std::function<void()> done) {
    auto removed =
        manager->links.remove_if(id, [](const TcpEntry& e) { return e.listener != nullptr; });
    if (!removed) return done();
    std::shared_ptr<TcpListenerEntry> entry = std::move(removed->listener);
    removed.reset();
    signal_listener_stop(*entry);
    // Connections accepted by this listener carry its id; outgoing ones have no listener and are
    // kept.
    close_accepted_connections(*manager,
                               [id](std::optional<uint32_t> listener) { return listener == id; });

    auto tasks = std::move(entry->tasks);
    // The counter is atomic because the tasks end on their own strands and may signal from
    // different threads.
    struct Wait {
        std::atomic<size_t> left;
        std::shared_ptr<TcpListenerEntry> entry;
        std::function<void()> done;
    };
    auto wait = std::make_shared<Wait>();
    wait->left = tasks.size();
    wait->entry = std::move(entry);
    wait->done = std::move(done);
    auto one_ended = [wait] {
        if (--wait->left != 0) return;
        wait->entry.reset();
        auto d = std::move(wait->done);
        d();
    };
    if (tasks.empty()) {
        wait->entry.reset();
        return wait->done();
    }
    for (auto& t : tasks)
        t.on_stop(one_ended);
}

}  // namespace corvane
