/*
 * Keeps one running instance per data folder through an exclusive flock on a lock file, and passes
 * later launches to it over a Unix socket beside that file. acquire decides Primary or Secondary
 * at once. acquire_waiting instead waits, woken by inotify, for an ending instance to release the
 * lock. A primary calls listen: its socket service reads each connection's NUL-separated working
 * folder and arguments and hands them to the stored callback. A secondary calls forward to write
 * its own launch there.
 */
#include "window/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <fmt/format.h>

#include "core/glib_owned.hpp"
#include "core/thread_util.hpp"
#include "window/startup.hpp"

namespace corvane {

namespace {

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";

// The launch as NUL-separated texts: the working folder, then every argument.
std::string encode_launch(const std::vector<std::string>& args, const std::string& cwd) {
    // Each text ends in NUL, so cwd "/home" with args "a","b" becomes "/home\0a\0b\0", which
    // split_nul turns back into three texts.
    std::string out = cwd;
    out.push_back('\0');
    for (const auto& a : args) {
        out += a;
        out.push_back('\0');
    }
    return out;
}

// Text after the last NUL is dropped; only terminated pieces count, so an empty or unterminated
// read yields no parts.
std::vector<std::string> split_nul(const std::string& data) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\0') continue;
        parts.push_back(data.substr(start, i - start));
        start = i + 1;
    }
    return parts;
}

std::string read_all(GSocketConnection* connection) {
    GSocket* socket = g_socket_connection_get_socket(connection);
    g_socket_set_timeout(socket, 2);  // a silent peer must not hold the main thread
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    std::string data;
    char buf[4096];
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        // Stops at end of stream, on an error or the timeout, or once more than 1 MiB has been
        // gathered; the chunk that crosses the limit is kept, so the text is at most 1 MiB plus
        // one buffer.
        if (n <= 0 || data.size() > (1u << 20)) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    // data is the on_launch_ member registered by listen, so the InstanceLock must outlive the
    // running service.
    const auto& on_launch = *static_cast<SecondLaunch*>(data);
    auto parts = split_nul(read_all(connection));
    // A connection that sent no terminated text is ignored; returning TRUE stops further handlers
    // of the signal.
    if (parts.empty()) return TRUE;
    std::string cwd = parts.front();
    parts.erase(parts.begin());
    // Exceptions are caught here so none crosses the GLib signal dispatch.
    try {
        on_launch(std::move(parts), std::move(cwd));
    } catch (...) {
        note_caught("a second launch's arguments were not handled");
    }
    return TRUE;
}

GSocketAddress* socket_address(const std::filesystem::path& path) {
    return g_unix_socket_address_new(path.c_str());
}

}  // namespace

InstanceLock::InstanceLock(int fd, std::filesystem::path socket_path)
    : fd_(fd), socket_path_(std::move(socket_path)) {}

InstanceLock::~InstanceLock() {
    stop_listening();
    ::close(fd_);
}

void InstanceLock::stop_listening() {
    // Returns at once when not listening, so the destructor may call it after an explicit stop.
    if (!service_) return;
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    service_ = nullptr;
    std::error_code ec;
    // Removing the socket file makes later launches fail to connect, instead of reaching a stopped
    // listener.
    std::filesystem::remove(socket_path_, ec);
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& folder,
                                                    Role& role) {
    (void)create_private_folder(folder);
    int fd = ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        role = Role::Primary;  // without a lock file, run rather than refuse to start
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        role = Role::Secondary;
        return nullptr;
    }
    role = Role::Primary;
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd, folder / kSocketName));
}

std::unique_ptr<InstanceLock> InstanceLock::acquire_waiting(
    const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline,
    const std::function<bool()>& hand_over) {
    const auto path = folder / kLockName;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // The holder lets go as it closes the file (or ends), and the one that
    // takes it next makes its socket: either wakes this wait, which then
    // tries again.
    int changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Unless both watches can be added, the inotify descriptor is dropped and the loop falls back
    // to polling every 100 ms.
    if (changes >= 0 && (::inotify_add_watch(changes, path.c_str(), IN_CLOSE) < 0 ||
                         ::inotify_add_watch(changes, folder.c_str(), IN_CREATE) < 0)) {
        ::close(changes);
        changes = -1;
    }
    bool taken = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            taken = true;
            break;
        }
        // Any flock error other than a held lock or an interruption ends the wait without the
        // lock.
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (hand_over && hand_over()) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Without a watch, it looks again now and then.
        pollfd p{changes, POLLIN, 0};
        // With a watch, the wait is capped at 60 s as a fallback; without one, at 100 ms. Example:
        // with 250 ms left and no watch, the wait is 100 ms.
        const int wait_ms =
            static_cast<int>(std::min<long long>(left.count(), changes >= 0 ? 60000 : 100));
        if (::poll(&p, 1, wait_ms) > 0) {
            char events[4096];
            // Drains every queued event (the descriptor is nonblocking), so the next poll waits
            // only for new ones.
            while (::read(changes, events, sizeof events) > 0) {
            }
        }
    }
    if (changes >= 0) ::close(changes);
    if (!taken) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd, folder / kSocketName));
}

void InstanceLock::listen(SecondLaunch on_launch) {
    on_launch_ = std::move(on_launch);
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);  // left by an instance that ended abruptly
    service_ = g_socket_service_new();
    GObjectPtr<GSocketAddress> address(socket_address(socket_path_));
    GErrorPtr error;
    // On a bind failure the service is still started; this instance then simply receives no
    // launches.
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address.get(),
                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                       nullptr, out_arg(error)))
        fmt::print(stderr, "window: later launches cannot reach this one: {}\n",
                   error ? error->message : "unknown failure");
    g_signal_connect(service_, "incoming", G_CALLBACK(on_incoming), &on_launch_);
    g_socket_service_start(service_);
}

bool InstanceLock::forward(const std::filesystem::path& folder,
                           const std::vector<std::string>& args, const std::string& cwd) {
    GObjectPtr<GSocketClient> client(g_socket_client_new());
    GObjectPtr<GSocketAddress> address(socket_address(folder / kSocketName));
    GObjectPtr<GSocketConnection> connection(g_socket_client_connect(
        client.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, nullptr));
    if (!connection) return false;
    std::string data = encode_launch(args, cwd);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
    const bool sent =
        g_output_stream_write_all(out, data.data(), data.size(), nullptr, nullptr, nullptr);
    // Closing the stream lets the reading side see end of stream and stop waiting.
    g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
    return sent;
}

}  // namespace corvane
