#pragma once
// A tunnel-only HTTP proxy (connect_proxy.py) from a test, and the proxy
// variables pointed at it for as long as a ProxyEnvironment lives.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "script_process.hpp"

namespace corvane::testing {

class ConnectProxy {
  public:
    ConnectProxy() : process_({CORVANE_CONNECT_PROXY}) {
        if (!process_.started() ||
            std::sscanf(process_.read_line().c_str(), "port %d", &port_) != 1)
            port_ = 0;
    }

    bool ok() const { return port_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The CONNECT targets asked so far ("host:port").
    nlohmann::json targets() {
        if (!process_.send("log")) return nullptr;
        return nlohmann::json::parse(process_.read_line(), nullptr, false);
    }

  private:
    ScriptProcess process_;
    int port_ = 0;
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
