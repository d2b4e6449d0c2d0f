#pragma once
// A tunnel-only HTTP proxy (connect_proxy.py) from a test, and the proxy
// variables pointed at it for as long as a ProxyEnvironment lives.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace corvane::testing {

class ConnectProxy {
  public:
    ConnectProxy() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string python = "/usr/bin/python3", script = CORVANE_CONNECT_PROXY;
        char* argv[] = {python.data(), script.data(), nullptr};
        int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        if (std::sscanf(read_line().c_str(), "port %d", &port_) != 1) port_ = 0;
    }
    ~ConnectProxy() {
        if (to_ >= 0) close(to_);  // the proxy ends when its input closes
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 250 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    bool ok() const { return port_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The CONNECT targets asked so far ("host:port").
    nlohmann::json targets() {
        std::string line = "log\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return nullptr;
        auto answer = read_line();
        return nlohmann::json::parse(answer, nullptr, false);
    }

  private:
    std::string read_line() {
        pollfd p{from_, POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) break;
            buffer_.append(buf, static_cast<size_t>(n));
        }
        return "";
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int port_ = 0;
    std::string buffer_;
};

// Sets the proxy variables libcurl reads (and clears the exceptions) until
// it goes; make it before the threads that make requests.
class ProxyEnvironment {
  public:
    explicit ProxyEnvironment(const std::string& proxy) {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            unsetenv(name);
        }
        setenv("https_proxy", proxy.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace corvane::testing
