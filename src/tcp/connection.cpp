/*
 * Turns socket errors into text and runs both directions of one TCP connection on its socket's
 * strand. TcpConnection queues writes and send-side shutdowns in ops_ and runs them one at a time,
 * each completion starting the next. The Reader started by run_connection_reader reads into a
 * fixed buffer and emits each chunk as "tcp-data". On end of stream, error or stop it removes its
 * manager entry and emits "tcp-closed". Both share a SocketLink, whose destructor closes the
 * socket once every holder has let go.
 */
#include "tcp/connection.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <array>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/os_error.hpp"
#include "tcp/tcp_manager.hpp"

namespace corvane {

using json = nlohmann::json;

// Errors of other categories, such as asio's end of stream, give 0, so callers fall back to the
// error's own message.
int os_errno(const std::error_code& ec) {
    // Asio's own system category does not compare equal to std::errc values.
    if (ec.category() == asio::error::get_system_category() ||
        ec.category() == std::system_category() || ec.category() == std::generic_category())
        return ec.value();
    return 0;
}

std::string socket_error_text(const std::error_code& ec) {
    if (const int e = os_errno(ec)) return os_error_text(e);
    return ec.message();
}

SocketLink::~SocketLink() {
    // Nothing else holds the socket now, so this thread may touch it.
    std::error_code ec;
    // The error_code overloads keep a failing shutdown or close from throwing out of the
    // destructor.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket_.close(ec);
}

// Posting keeps ops_ and busy_ strand-only state, and the captured self keeps the connection alive
// until the op has run.
void TcpConnection::write(Bytes bytes, std::function<void(Result<void>)> done) {
    asio::post(link_->strand(), [self = shared_from_this(), bytes = std::move(bytes),
                                 done = std::move(done)]() mutable {
        self->ops_.push_back(Op{false, std::move(bytes), std::move(done)});
        if (!self->busy_) self->run_next();
    });
}

void TcpConnection::shut_down_writer(std::function<void()> done) {
    auto finish = [done = std::move(done)](Result<void>) {
        if (done) done();
    };
    asio::post(link_->strand(), [self = shared_from_this(), finish = std::move(finish)]() mutable {
        self->ops_.push_back(Op{true, {}, std::move(finish)});
        if (!self->busy_) self->run_next();
    });
}

void TcpConnection::run_next() {
    if (ops_.empty()) {
        busy_ = false;
        return;
    }
    busy_ = true;
    // The op stays at the front until it completes, so its bytes outlive the async_write;
    // push_back on a deque leaves references to existing elements valid.
    auto& op = ops_.front();
    auto& socket = link_->socket();
    // Shutdowns and empty writes finish at once with ok(), without an async_write.
    if (op.shutdown || op.bytes.empty()) {
        if (op.shutdown) {
            std::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        }
        // done is moved out before pop_front destroys the op and is called after it, so the next
        // op is already at the front.
        auto done = std::move(op.done);
        ops_.pop_front();
        if (done) done(ok());
        run_next();
        return;
    }
    asio::async_write(socket, asio::buffer(op.bytes),
                      [self = shared_from_this()](std::error_code ec, size_t written) {
                          // The front is still the op being written, as ops leave the deque only
                          // here and in the branch above, both on the strand.
                          auto done = std::move(self->ops_.front().done);
                          const size_t wanted = self->ops_.front().bytes.size();
                          self->ops_.pop_front();
                          Result<void> r = ok();
                          if (ec)
                              r = fail("write failed: " + socket_error_text(ec));
                          else if (written < wanted)
                              r = fail("write failed: write zero");
                          if (done) done(std::move(r));
                          self->run_next();
                      });
}

MadeConnection make_connection(asio::ip::tcp::socket socket, std::optional<uint32_t> listener) {
    // The link is shared by the connection and the returned MadeConnection, which the caller hands
    // to run_connection_reader together with stop.
    auto link = std::make_shared<SocketLink>(std::move(socket));
    StopSignal stop;
    return {std::make_shared<TcpConnection>(listener, link, stop), link, stop};
}

void shut_down_writer(std::shared_ptr<TcpConnection> connection) {
    if (!connection) return;
    auto& c = *connection;
    // The callback holds the connection until the shutdown has run.
    c.shut_down_writer([keep = std::move(connection)] {});
}

namespace {

// Kept alive only by the self captures of its pending handlers; it is freed after finish, when no
// further read is started.
class Reader : public std::enable_shared_from_this<Reader> {
  public:
    Reader(std::shared_ptr<TcpManager> manager, App app, uint32_t id,
           std::shared_ptr<SocketLink> link, StopSignal stop)
        : manager_(std::move(manager)),
          app_(app),
          id_(id),
          link_(std::move(link)),
          stop_(std::move(stop)) {}

    void start() {
        asio::post(link_->strand(), [self = shared_from_this()] {
            // The wake-up goes through the strand, where the pending read is.
            std::weak_ptr<Reader> weak = self;
            // The weak pointer keeps the stop callback from holding the Reader and its link after
            // the reader has finished.
            self->stop_.on_stop([weak] {
                if (auto r = weak.lock())
                    asio::post(r->link_->strand(),
                               [r] { r->cancel_.emit(asio::cancellation_type::total); });
            });
            self->read_next();
        });
    }

  private:
    void read_next() {
        // A stop given while no read was bound to cancel_ is caught here.
        if (stop_.stopped()) return finish(nullptr);
        link_->socket().async_read_some(
            asio::buffer(buffer_),
            asio::bind_cancellation_slot(cancel_.slot(),
                                         [self = shared_from_this()](std::error_code ec, size_t n) {
                                             self->on_read(ec, n);
                                         }));
    }

    void on_read(std::error_code ec, size_t n) {
        // Cancellation and a clean end of stream both close with a null error.
        if (ec == asio::error::operation_aborted || ec == asio::error::eof) return finish(nullptr);
        if (ec) return finish(socket_error_text(ec));
        if (n == 0) return finish(nullptr);
        app_.events.emit(
            "tcp-data", json{{"id", id_},
                             {"data", encode_base64(std::span<const uint8_t>(buffer_.data(), n))}});
        read_next();
    }

    // The "tcp-closed" event is emitted even when tcp_close already removed the entry.
    void finish(json error) {
        // After the id counter wrapped the id could belong to another link.
        manager_->links.remove_if(
            id_, [&](const TcpEntry& e) { return e.connection && e.connection->link() == link_; });
        app_.events.emit("tcp-closed", json{{"id", id_}, {"error", std::move(error)}});
    }

    std::shared_ptr<TcpManager> manager_;
    App app_;
    uint32_t id_;
    std::shared_ptr<SocketLink> link_;
    StopSignal stop_;
    asio::cancellation_signal cancel_;
    // Reused for every read; each chunk is encoded into its event before the next read starts.
    std::array<uint8_t, 8192> buffer_{};
};

}  // namespace

void run_connection_reader(std::shared_ptr<TcpManager> manager, App app, uint32_t id,
                           std::shared_ptr<SocketLink> link, StopSignal stop) {
    std::make_shared<Reader>(std::move(manager), app, id, std::move(link), std::move(stop))
        ->start();
}

}  // namespace corvane
