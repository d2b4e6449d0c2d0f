/*
 * Implements the blocking loopback peer and TcpFixture declared in support.hpp. The peer helpers
 * use raw POSIX sockets opened with CLOEXEC, and each wait polls against a deadline so a silent
 * peer ends a test instead of hanging it. TcpFixture builds a TcpManager whose resolve and bind
 * seams read the test's hooks under a mutex, falling back to resolve_host and bind_listener. It
 * registers the TCP commands on the harness router, offers queries over recorded events, and on
 * destruction closes leftover sockets before shutting down.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "eventually.hpp"
#include "tcp/connection_commands.hpp"
#include "tcp/listen.hpp"
#include "tcp/sockets.hpp"

namespace corvane::test {

// The self-move guard keeps reset from closing the descriptor about to be taken over; otherwise
// the old descriptor is closed before o's is adopted.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t len = 0;
    int family = AF_INET;
};

Address address_of(const std::string& text, uint16_t port) {
    Address a;
    // Text containing a colon is treated as IPv6 and anything else as IPv4; len and family follow
    // the choice.
    if (text.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
        a.len = sizeof(sockaddr_in6);
        a.family = AF_INET6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &in->sin_addr);
        a.len = sizeof(sockaddr_in);
    }
    return a;
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // True only when poll reports an event before the time-out. A hang-up also counts, so a closed
    // peer is seen as readable, while a time-out or poll error gives false.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

Fd listen_on(const std::string& address, uint16_t* port, int backlog) {
    const auto a = address_of(address, *port);
    Fd fd(::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0 ||
        ::listen(fd.get(), backlog) != 0)
        return {};
    // getsockname reads back the port the system chose when *port was 0, and the result is written
    // through the pointer.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
    *port = ntohs(a.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return fd;
}

Fd connect_to(const std::string& address, uint16_t port) {
    const auto a = address_of(address, port);
    Fd fd(::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0)
        return {};
    return fd;
}

Fd accept_one(const Fd& listener, std::chrono::milliseconds timeout) {
    // Polling first keeps accept4 from blocking past the time-out.
    if (!wait_readable(listener.get(), timeout)) return {};
    return Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

bool write_all(const Fd& fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a reset peer into an error instead of SIGPIPE, and EINTR
        // is retried. Short sends loop until every byte is out.
        const ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Bytes read_up_to(const Fd& fd, size_t count, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[65536];
    // Each pass waits only for what is left of the deadline and asks for no more than the bytes
    // still missing, so out never exceeds count. For example, count 100000 takes up to 65536 bytes
    // first, then at most 34464.
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(fd.get(), left)) break;
        const ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, count - out.size()), 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool sees_end(const Fd& fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(fd.get(), left)) return false;
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        // recv returning 0 (orderly close) or below 0 (reset) counts as the end. Data that still
        // arrives is discarded and the wait goes on.
        if (n <= 0) return true;
    }
}

bool unread_at_least(const Fd& fd, size_t bytes, std::chrono::milliseconds timeout) {
    return test::eventually(
        [&] {
            int waiting = 0;
            // FIONREAD gives the bytes queued unread in the receive buffer; it is polled until
            // enough bytes are waiting or the time-out passes.
            return ::ioctl(fd.get(), FIONREAD, &waiting) == 0 && waiting >= 0 &&
                   static_cast<size_t>(waiting) >= bytes;
        },
        timeout);
}

uint16_t free_port(const std::string& address) {
    uint16_t port = 0;
    // The listening Fd is destroyed on return, releasing the port; 0 comes back when the bind
    // fails.
    listen_on(address, &port);
    return port;
}

bool have_ipv6_loopback() {
    uint16_t port = 0;
    // True when a socket can be bound and listen on ::1; the socket is closed again at once.
    return static_cast<bool>(listen_on("::1", &port));
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 131 + seed + (i >> 8)) & 0xff);
    return b;
}

TcpFixture::TcpFixture() {
    TcpHooks hooks;
    // The hook is copied under the lock and called outside it. A call already running keeps the
    // hook it started with while a test swaps in another.
    hooks.resolve = [this](const std::string& host, uint16_t port) {
        ResolveHook hook;
        {
            std::lock_guard lock(hooks_mu_);
            hook = resolve_hook_;
        }
        return hook ? hook(host, port) : resolve_host(host, port);
    };
    hooks.bind = [this](asio::ip::tcp::acceptor& a, const asio::ip::tcp::endpoint& at) {
        BindHook hook;
        {
            std::lock_guard lock(hooks_mu_);
            hook = bind_hook_;
        }
        return hook ? hook(a, at) : bind_listener(a, at);
    };
    // The state shares ownership of the manager, so the commands registered below and the fixture
    // use the same instance.
    manager = std::make_shared<TcpManager>(std::move(hooks));
    state.manage(manager);
    register_tcp_commands(router);
}

void TcpFixture::set_resolve(ResolveHook hook) {
    std::lock_guard lock(hooks_mu_);
    resolve_hook_ = std::move(hook);
}

void TcpFixture::set_bind(BindHook hook) {
    std::lock_guard lock(hooks_mu_);
    bind_hook_ = std::move(hook);
}

TcpFixture::~TcpFixture() {
    // Closes what a test left open while the runtime still runs.
    close_tcp_for_page_load(*manager);
    shutdown();
}

Bytes TcpFixture::data_of(uint32_t id, size_t* count) const {
    Bytes out;
    size_t n = 0;
    for (const auto& e : events.named("tcp-data")) {
        if (e.payload["id"] != id) continue;
        // Each event's text is decoded and appended in event order; n counts the events for this
        // id.
        auto bytes = decode_payload(e.payload["data"].get<std::string>());
        out.insert(out.end(), bytes->begin(), bytes->end());
        ++n;
    }
    if (count) *count = n;
    return out;
}

bool TcpFixture::wait_data(uint32_t id, size_t bytes, std::chrono::milliseconds timeout) const {
    return test::eventually([&] { return data_of(id).size() >= bytes; }, timeout);
}

std::vector<json> TcpFixture::closed_events(uint32_t id) const {
    std::vector<json> out;
    for (const auto& e : events.named("tcp-closed"))
        if (e.payload["id"] == id) out.push_back(e.payload);
    return out;
}

bool TcpFixture::wait_closed(uint32_t id, std::chrono::milliseconds timeout) const {
    return test::eventually([&] { return !closed_events(id).empty(); }, timeout);
}

bool TcpFixture::tasks_ended(std::chrono::milliseconds timeout) const {
    // Ours and the state's.
    return test::eventually([&] { return manager.use_count() <= 2; }, timeout);
}

std::vector<json> TcpFixture::accepted_events() const {
    std::vector<json> out;
    for (const auto& e : events.named("tcp-accepted"))
        out.push_back(e.payload);
    return out;
}

}  // namespace corvane::test
