#pragma once
// The loopback HTTP and HTTPS peer (http_server.py), started and stopped by
// the tests themselves.

#include <sys/types.h>

#include <string>

namespace corvane::testing {

class TestPeer {
  public:
    // Starts the peer with a certificate for `domain`; on failure `error()` says why.
    explicit TestPeer(const std::string& domain);
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }
    std::string ca_file() const { return dir_ + "/cert.pem"; }

  private:
    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    int to_peer_ = -1;
    int http_port_ = 0;
    int https_port_ = 0;
};

// A loopback port that nothing listens on (bound, then closed).
int unused_port();

}  // namespace corvane::testing
