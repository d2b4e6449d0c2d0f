/*
 * Starts a Python loopback peer as a child process with its own temporary directory, reads the
 * ports it reports, and tears both down again; unused_port finds a loopback port with no listener.
 * The constructor wires two pipes so the parent keeps the write end of the child's stdin and reads
 * the child's stdout only until its first line. The destructor ends the child by closing that
 * stdin, waits briefly, kills it if needed, and removes the directory.
 */
#include "test_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace corvane::testing {

TestPeer::TestPeer(const std::string& domain) {
    std::string templ = (std::filesystem::temp_directory_path() / "corvane-api-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so templ holds the created path afterwards.
    if (!mkdtemp(templ.data())) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = templ;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child closes the pipe ends it does not use; if its copy of in[1] stayed open, its stdin
    // would never see end of file when the parent closes to_peer_.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string python = "/usr/bin/python3";
    std::string script = CORVANE_API_TEST_SERVER;
    char* argv[] = {python.data(), script.data(), dir_.data(), const_cast<char*>(domain.c_str()),
                    nullptr};
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's copy of out[1] lets read return 0 once the child exits, which ends the
    // loop below.
    close(in[0]);
    close(out[1]);
    to_peer_ = in[1];
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        error_ = "could not start " + python;
        return;
    }
    // The first line names the ports; the certificate is made by then.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls in 200 ms steps for at most 20 s; a read of 0 or an error stops early, and whatever
    // partial text arrived ends up in the error message.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    // E.g. "ports 8080 8443\n" sets both ports; any other text leaves them 0 and sets error_.
    if (std::sscanf(line.c_str(), "ports %d %d", &http_port_, &https_port_) != 2)
        error_ = "the test peer did not start: '" + line + "'";
}

TestPeer::~TestPeer() {
    if (to_peer_ >= 0) close(to_peer_);  // the peer ends when its input closes
    if (pid_ > 0) {
        int status = 0;
        // Up to 50 checks 20 ms apart, about one second, for the child to exit on its own.
        for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A child still running after that is killed and reaped with a blocking wait.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port is zero from a{}, so bind lets the kernel pick a free port and getsockname reads it
    // back; 0 is returned if either step fails.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

}  // namespace corvane::testing
