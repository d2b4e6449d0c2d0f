#pragma once
// The local HTTP and HTTPS server (http_server.py) from a test: routes set
// from a table of JSON answers, the relay's fixed pages, the request log read
// back, a throw-away certificate the client is told to trust (for `domain`
// too, when given). One server per test program is enough.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "script_process.hpp"

namespace corvane::testing {

class TestServer {
  public:
    explicit TestServer(std::string domain = "") : dir_{make_dir()} {
        if (dir_.path.empty()) {
            error_ = "mkdtemp failed";
            return;
        }
        std::vector<std::string> args = {CORVANE_HTTP_SERVER, dir_.path};
        if (!domain.empty()) args.push_back(domain);
        process_.emplace(std::move(args));
        if (!process_->started()) {
            error_ = "could not start /usr/bin/python3";
            return;
        }
        auto line = process_->read_line();
        if (std::sscanf(line.c_str(), "ports %d %d", &http_port_, &https_port_) != 2)
            error_ = "the test server did not start: '" + line + "'";
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::string ca_file() const { return dir_.path + "/cert.pem"; }
    std::string https(const std::string& path = "") const {
        return "https://127.0.0.1:" + std::to_string(https_port_) + path;
    }
    std::string http(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(http_port_) + path;
    }
    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }
    const std::string& dir() const { return dir_.path; }

    // Answers GETs of `path` as `answer` says (see http_server.py).
    void route(const std::string& path, nlohmann::json answer) {
        answer["route"] = path;
        command(answer);
    }
    // Every request so far: {"method", "path", "headers"}.
    nlohmann::json log() { return nlohmann::json::parse(command({{"log", true}})); }
    void clear() { command({{"clear", true}}); }

  private:
    // Removed once the server has ended (declared before it, so it goes after).
    struct Folder {
        std::string path;
        ~Folder() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };
    static std::string make_dir() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "corvane-http-XXXXXX").string();
        return mkdtemp(templ.data()) ? templ : std::string();
    }
    std::string command(const nlohmann::json& c) {
        if (!process_ || !process_->send(c.dump())) return "";
        return process_->read_line();
    }

    Folder dir_;
    std::optional<ScriptProcess> process_;
    std::string error_;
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
