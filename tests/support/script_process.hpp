#pragma once
// A Python helper of the tests (a local server or proxy) run as a child that
// is spoken to in lines: commands on its standard input, answers on its
// standard output. It ends when its input closes.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eventually.hpp"

extern char** environ;

namespace corvane::testing {

class ScriptProcess {
  public:
    // `args`: the script, then its arguments.
    explicit ScriptProcess(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0) return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string python = "/usr/bin/python3";
        std::vector<char*> argv = {python.data()};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (rc != 0) pid_ = -1;
    }
    ~ScriptProcess() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ <= 0) return;
        int status = 0;
        const bool ended = test::eventually([&] { return waitpid(pid_, &status, WNOHANG) != 0; },
                                            std::chrono::seconds(5));
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    ScriptProcess(const ScriptProcess&) = delete;
    ScriptProcess& operator=(const ScriptProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // Sends `line` and a line break; false when the child no longer reads.
    bool send(std::string_view line) {
        std::string whole(line);
        whole += '\n';
        for (size_t at = 0; at < whole.size();) {
            ssize_t n = write(to_, whole.data() + at, whole.size() - at);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // The next line without its break; "" when none came within 30 s.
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
            char buf[65536];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) break;
            buffer_.append(buf, static_cast<size_t>(n));
        }
        return "";
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

}  // namespace corvane::testing
