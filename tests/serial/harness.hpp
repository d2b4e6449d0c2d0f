#pragma once
// Test helpers: a router with the serial rows, and a socat pty pair.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "router_harness.hpp"
#include "serial/commands.hpp"
#include "serial/serial_link.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace corvane::serial_testing {

using test::Answer;

// A router with the serial rows and a SerialManager over `opener`.
struct SerialHost : test::RouterHarness {
    explicit SerialHost(SerialOpener opener = open_tty_port)
        : manager(std::make_shared<SerialManager>(std::move(opener))) {
        state.manage(manager);
        register_serial_commands(router);
    }

    // The "serial-closed" payloads so far, for one id.
    std::vector<json> closed(uint32_t id) const {
        std::vector<json> out;
        for (const auto& e : events.named("serial-closed"))
            if (e.payload["id"] == id) out.push_back(e.payload["error"]);
        return out;
    }

    // All "serial-data" bytes for one id, decoded and joined.
    std::string data(uint32_t id) const {
        std::string out;
        for (const auto& e : events.named("serial-data"))
            if (e.payload["id"] == id) {
                auto bytes = decode_payload(e.payload["data"].get<std::string>());
                out.append(bytes->begin(), bytes->end());
            }
        return out;
    }

    ~SerialHost() {
        // Readers emit into `events`: let every open link end before it goes.
        std::vector<uint32_t> ids;
        for (const auto& [id, link] : manager->ports.snapshot())
            ids.push_back(id);
        for (uint32_t id : ids)
            close_serial_link(*manager, id);
        test::eventually([&] { return manager.use_count() <= 2; });  // ours and the state's
        shutdown();
    }

    std::shared_ptr<SerialManager> manager;
};

// Two linked ptys made by socat, reachable as `a` and `b` (symlinks).
class PtyPair {
  public:
    PtyPair() {
        a = (dir_ / "a").string();
        b = (dir_ / "b").string();
        const std::string left = "pty,raw,echo=0,link=" + a;
        const std::string right = "pty,raw,echo=0,link=" + b;
        const char* argv[] = {"socat", "-b65536", left.c_str(), right.c_str(), nullptr};
        if (posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        test::eventually([&] { return ready(); }, std::chrono::seconds(5));
    }
    ~PtyPair() { stop(); }
    bool ready() const { return std::filesystem::exists(a) && std::filesystem::exists(b); }
    // Ends socat: both pty masters close.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string a, b;

  private:
    test::TempDir dir_;
    pid_t pid_ = -1;
};

}  // namespace corvane::serial_testing
