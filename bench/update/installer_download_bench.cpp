// The host's memory while an installer download runs against a local
// server: 1.2 GB sent without a length (cut off at the limit),
// 1,073,741,000 bytes announced and sent whole (then refused by its
// signature), and a signed installer of that size downloaded through the
// update commands and kept. Prints the peak above idle of the resident set
// and of the machine's shared memory (where the installer's memory file
// lives, unseen in the resident set), and what stays once it is kept.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "minisign_signer.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "update/installer_updater.hpp"
#include "update/update_commands.hpp"

namespace {

using namespace corvane;

// A "Name: N kB" line of a /proc file, in bytes.
uint64_t proc_kib(const char* file, const char* name) {
    std::ifstream status(file);
    std::string word;
    while (status >> word)
        if (word == name) {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    return 0;
}

// This process's resident set, and the machine's shared memory (memory
// files among it): another program's use moves the second too.
struct Memory {
    uint64_t resident = proc_kib("/proc/self/status", "VmRSS:");
    uint64_t shared = proc_kib("/proc/meminfo", "Shmem:");
};

double mib(uint64_t bytes) {
    return bytes / 1048576.0;
}

// Samples the memory until `done`, then prints the peaks above `idle`.
template <class Work>
void measure(const char* what, Work work) {
    const Memory idle;
    std::atomic<bool> done{false};
    std::string outcome;
    auto started = std::chrono::steady_clock::now();
    std::thread worker([&] {
        outcome = work();
        done = true;
    });
    // Sampling is the measurement here, not a wait for a condition.
    Memory peak = idle;
    while (!done) {
        const Memory now;
        peak.resident = std::max(peak.resident, now.resident);
        peak.shared = std::max(peak.shared, now.shared);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    worker.join();
    const Memory after;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fmt::print("{}\n  {:.1f} s: {}\n", what, seconds, outcome);
    fmt::print("  resident: idle {:.1f} MiB, peak above idle {:.1f} MiB, after {:.1f} MiB\n",
               mib(idle.resident), mib(peak.resident - idle.resident), mib(after.resident));
    fmt::print("  shared:   idle {:.1f} MiB, peak above idle {:.1f} MiB, after {:+.1f} MiB\n",
               mib(idle.shared), mib(peak.shared - idle.shared),
               mib(after.shared) - mib(idle.shared));
}

void run(const char* what, const std::string& url, const FeedClientOptions& http,
         const std::string& key, const std::string& signature) {
    UpdateRecord u;
    u.version = "1.17.0";
    u.url = url;
    u.signature = signature;
    measure(what, [&] {
        auto r = download_update(http, u, key, 900, {});
        return r ? fmt::format("downloaded, {} bytes", (*r)->size()) : r.error();
    });
}

class NoEvents : public EventSink {
  public:
    void emit(std::string_view, nlohmann::ordered_json) override {}
};

}  // namespace

int main() {
    testing::TestServer server;
    if (!server.ok()) {
        fmt::print(stderr, "no test server: {}\n", server.error());
        return 1;
    }
    testing::MinisignSigner signer;
    const FeedClientOptions http{"CorvaneDesktop/bench", server.ca_file()};
    const auto signature =
        signer.sign(std::string_view("other bytes"), "timestamp:1\tversion:1.17.0");
    run("1.2 GB without a length", server.http("/big?n=1200000000&chunked=1"), http,
        signer.public_key_text(), signature);
    run("1,073,741,000 bytes announced and sent", server.http("/big?n=1073741000"), http,
        signer.public_key_text(), signature);

    // A signed installer of that size, kept: on disk, and no longer in memory.
    constexpr uint64_t kSize = 1073741000;
    const std::string head = "#!/bin/sh\n";
    std::string signed_installer;
    {
        std::string bytes(kSize, 'x');
        bytes.replace(0, head.size(), head);
        signed_installer = signer.sign(bytes, "timestamp:1\tversion:1.17.0");
    }
    const test::TempDir dir;
    InstallerPlatform platform;
    platform.http = http;
    platform.running_version = "1.16.1";
    platform.kind = "deb";
    platform.settings = [key = signer.public_key_text()]() -> Result<UpdaterSettings> {
        return UpdaterSettings{key, InstallMode::Passive};
    };
    UpdateManager m(dir.path() / "update", platform);
    server.route("/api/desktop/update/linux/x86_64/1.16.1",
                 {{"body", nlohmann::json{{"version", "1.17.0"},
                                          {"url", server.http("/big?n=1073741000&head=%23!/bin/"
                                                              "sh%0A")},
                                          {"signature", signed_installer}}
                               .dump()}});
    if (auto checked = update_check(m, server.http("")); !checked) {
        fmt::print(stderr, "update_check: {}\n", checked.error());
        return 1;
    }
    measure("a signed 1,073,741,000-byte installer downloaded and kept", [&] {
        NoEvents events;
        auto r = update_download(m, events);
        return r ? std::string("kept on disk") : r.error();
    });
    return 0;
}
