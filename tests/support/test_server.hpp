#pragma once
// The local HTTP and HTTPS server (http_server.py) from a test: routes set
// from a table of JSON answers, the relay's fixed pages, the request log read
// back, a throw-away certificate the client is told to trust (for `domain`
// too, when given). One server per test program is enough.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace corvane::testing {

class TestServer {
  public:
    explicit TestServer(std::string domain = "") {
        std::string templ =
            (std::filesystem::temp_directory_path() / "corvane-http-XXXXXX").string();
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
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string python = "/usr/bin/python3", script = CORVANE_HTTP_SERVER;
        char* argv[] = {python.data(), script.data(), dir_.data(),
                        domain.empty() ? nullptr : domain.data(), nullptr};
        int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            error_ = "could not start " + python;
            return;
        }
        auto line = read_line();
        if (std::sscanf(line.c_str(), "ports %d %d", &http_port_, &https_port_) != 2)
            error_ = "the test server did not start: '" + line + "'";
    }
    ~TestServer() {
        if (to_ >= 0) close(to_);  // the server ends when its input closes
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::string ca_file() const { return dir_ + "/cert.pem"; }
    std::string https(const std::string& path = "") const {
        return "https://127.0.0.1:" + std::to_string(https_port_) + path;
    }
    std::string http(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(http_port_) + path;
    }
    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }
    const std::string& dir() const { return dir_; }

    // Answers GETs of `path` as `answer` says (see http_server.py).
    void route(const std::string& path, nlohmann::json answer) {
        answer["route"] = path;
        command(answer);
    }
    // Every request so far: {"method", "path", "headers"}.
    nlohmann::json log() { return nlohmann::json::parse(command({{"log", true}})); }
    void clear() { command({{"clear", true}}); }

  private:
    std::string command(const nlohmann::json& c) {
        std::string line = c.dump() + "\n";
        for (size_t at = 0; at < line.size();) {
            ssize_t n = write(to_, line.data() + at, line.size() - at);
            if (n <= 0) return "";
            at += static_cast<size_t>(n);
        }
        return read_line();
    }
    std::string read_line() {
        std::string line;
        pollfd p{from_, POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[65536];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) break;
            buffer_.append(buf, static_cast<size_t>(n));
        }
        return line;
    }

    std::string dir_, error_, buffer_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int http_port_ = 0, https_port_ = 0;
};

// A loopback port that nothing listens on (bound, then closed).
inline int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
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
