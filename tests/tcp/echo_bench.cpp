// Load check: 200 loopback connections opened with tcp_connect, each echoing
// 1 MiB through the command path (every "tcp-data" is written back with
// tcp_write, one write at a time per connection, as a page would). A local
// server sends the MiB and checks that exactly the same bytes come back, so a
// lost or reordered event fails the run. Prints throughput and peak memory.

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "eventually.hpp"
#include "router.hpp"
#include "tcp/commands.hpp"
#include "tcp/tcp_manager.hpp"

using namespace corvane;
using asio::ip::tcp;

namespace {

// The server accepts exactly this many sockets, and each one sends and expects back kBytes, so a
// fully good run moves kConnections MiB each way.
constexpr size_t kConnections = 200;
constexpr size_t kBytes = 1 << 20;

// Returns the text after the "VmHWM:" prefix as it stands, units included. That line is the
// process's peak resident memory; the result is "unknown" when the file or line is absent.
std::string peak_memory() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
    return "unknown";
}

// The page: writes every piece of data back to the connection it came from.
class EchoPage : public EventSink {
  public:
    Router* router = nullptr;
    std::atomic<size_t> closed{0};
    std::atomic<size_t> failed_writes{0};

    // Only "tcp-closed" (counted) and "tcp-data" are handled. Each chunk is queued for its id, and
    // it is sent at once only when no write for that id is in flight. So each connection has at
    // most one tcp_write outstanding, and chunks go back in the order they arrived.
    void emit(std::string_view name, nlohmann::ordered_json payload) override {
        if (name == "tcp-closed") {
            ++closed;
            return;
        }
        if (name != "tcp-data") return;
        const uint32_t id = payload["id"];
        std::lock_guard lock(mu_);
        auto& q = queues_[id];
        q.pending.push_back(payload["data"].get<std::string>());
        if (!q.busy) {
            q.busy = true;
            send_next(id, q.pending.front());
        }
    }

  private:
    // pending holds chunks not yet confirmed; while busy is set, its front is the chunk currently
    // being written.
    struct Queue {
        std::deque<std::string> pending;
        bool busy = false;
    };

    // Both the success and the error reply call written. A failed write is therefore counted and
    // the queue still advances instead of stalling that connection.
    void send_next(uint32_t id, const std::string& data) {
        auto reply = Reply::make(
            "tcp_write", [this, id](const json&) { written(id); },
            [this, id](const std::string&) {
                ++failed_writes;
                written(id);
            });
        router->dispatch(Call{"tcp_write", json{{"id", id}, {"data", data}}, std::move(reply)});
    }

    // Pops the front, which is the chunk whose write just answered. It then sends the new front
    // or, if the queue is empty, clears busy so the next emit starts sending again.
    void written(uint32_t id) {
        std::lock_guard lock(mu_);
        auto& q = queues_[id];
        q.pending.pop_front();
        if (q.pending.empty())
            q.busy = false;
        else
            send_next(id, q.pending.front());
    }

    std::mutex mu_;
    // Keyed by connection id; an entry is created on first data and is not erased here.
    std::map<uint32_t, Queue> queues_;
};

// One server side: sends the MiB and reads the echo back, comparing as it goes.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket s, const std::vector<uint8_t>& sent, std::atomic<size_t>& good,
            std::atomic<size_t>& done)
        : socket_(std::move(s)), sent_(sent), good_(good), done_(done) {}

    // The write's handler holds self, so the session lives until the whole MiB is sent even if
    // reading ends first. Reading starts at once rather than after the write: the echo flows back
    // while the server is still sending.
    void start() {
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(sent_), [self](std::error_code, size_t) {});
        read();
    }

  private:
    void read() {
        socket_.async_read_some(
            asio::buffer(buf_), [self = shared_from_this()](std::error_code ec, size_t n) {
                // A chunk counts only when there is no error, it stays within kBytes, and it
                // equals the sent bytes at the same offset. Any mismatch, overrun, end of stream
                // or error ends the session with done counted but not good. With 64 KiB reads, at
                // least 16 reads are needed.
                if (!ec && self->at_ + n <= kBytes &&
                    std::memcmp(self->buf_.data(), self->sent_.data() + self->at_, n) == 0) {
                    self->at_ += n;
                    if (self->at_ < kBytes) return self->read();
                    ++self->good_;
                }
                ++self->done_;
            });
    }

    tcp::socket socket_;
    const std::vector<uint8_t>& sent_;
    std::atomic<size_t>& good_;
    std::atomic<size_t>& done_;
    std::array<uint8_t, 65536> buf_{};
    size_t at_ = 0;
};

}  // namespace

int main() {
    // The MiB varies with position, so shifted, lost or reordered data fails the comparison. Every
    // Session holds it by reference, so it must outlive the server thread.
    std::vector<uint8_t> sent(kBytes);
    for (size_t i = 0; i < kBytes; ++i)
        sent[i] = static_cast<uint8_t>((i * 7919 + (i >> 10)) & 0xff);

    asio::io_context server_io;
    // Port 0 lets the system choose a free loopback port, which is read back for the connects.
    tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(256);
    const uint16_t port = acceptor.local_endpoint().port();
    std::atomic<size_t> good{0}, done{0}, accepted{0};
    std::function<void()> accept_next = [&] {
        acceptor.async_accept([&](std::error_code ec, tcp::socket s) {
            if (ec) return;
            std::make_shared<Session>(std::move(s), sent, good, done)->start();
            // Accepts are chained one at a time and stop after kConnections.
            if (++accepted < kConnections) accept_next();
        });
    };
    accept_next();
    std::thread server([&] { server_io.run(); });

    EchoPage page;
    Runtime runtime;
    ManagedState state;
    state.manage(new_tcp_manager());
    Router router(App{page, runtime, state});
    page.router = &router;
    register_tcp_commands(router);

    const auto began = std::chrono::steady_clock::now();
    std::vector<std::future<bool>> connects;
    for (size_t i = 0; i < kConnections; ++i) {
        auto promise = std::make_shared<std::promise<bool>>();
        connects.push_back(promise->get_future());
        router.dispatch(
            Call{"tcp_connect", json{{"host", "127.0.0.1"}, {"port", port}, {"timeoutMs", 10000}},
                 Reply::make(
                     "tcp_connect", [promise](const json&) { promise->set_value(true); },
                     [promise](const std::string& why) {
                         fmt::print(stderr, "connect failed: {}\n", why);
                         promise->set_value(false);
                     })});
    }
    size_t connected = 0;
    // Blocks until every connect has answered. connected counts only successes, so the wait below
    // does not stall on connects that failed.
    for (auto& f : connects)
        connected += f.get();
    // Every connection that got through is counted in done exactly once, whether its echo matched
    // or not; the run gives up after five minutes.
    test::eventually([&] { return done >= connected; }, std::chrono::minutes(5));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // Only exactly echoed connections count, each with one MiB out and one back.
    const double mib = static_cast<double>(good) * 2.0;  // each MiB went out and came back
    fmt::print("connections: {} connected, {} echoed exactly, {} failed writes\n", connected,
               good.load(), page.failed_writes.load());
    fmt::print("time: {:.2f} s, throughput: {:.1f} MiB/s through the host (both ways)\n", seconds,
               mib / seconds);
    fmt::print("peak memory (VmHWM): {}\n", peak_memory());

    // The manager's connections are closed while the runtime still runs. The server loop is then
    // stopped and its thread joined.
    close_tcp_for_page_load(*state.get<TcpManager>());
    runtime.shutdown();
    server_io.stop();
    server.join();
    // Success needs all connections echoed exactly and no write failures.
    return good == kConnections && page.failed_writes == 0 ? 0 : 1;
}
