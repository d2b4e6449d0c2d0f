// The host's resident memory while an installer download runs against a
// local server: 1.2 GB sent without a length (cut off at the limit), and
// 1,073,741,000 bytes announced and sent whole (then refused by its
// signature). Prints the peak above idle for each.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "minisign_signer.hpp"
#include "test_server.hpp"
#include "update/installer_updater.hpp"

namespace {

using namespace corvane;

// VmRSS of this process, in bytes.
uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    return 0;
}

void run(const char* what, const std::string& url, const FeedClientOptions& http,
         const std::string& key, const std::string& signature) {
    UpdateRecord u;
    u.version = "1.17.0";
    u.url = url;
    u.signature = signature;
    const uint64_t idle = resident_bytes();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    std::string outcome;
    auto started = std::chrono::steady_clock::now();
    std::thread download([&] {
        auto r = download_update(http, u, key, 900,
                                 [&](size_t n, std::optional<uint64_t>) { received += n; });
        outcome = r ? fmt::format("kept, {} bytes", (*r)->size()) : r.error();
        done = true;
    });
    // Sampling is the measurement here, not a wait for a condition.
    uint64_t peak = idle;
    while (!done) {
        peak = std::max(peak, resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    download.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fmt::print("{}\n  {} bytes received in {:.1f} s: {}\n", what, received.load(), seconds,
               outcome);
    fmt::print("  resident: idle {:.1f} MiB, peak {:.1f} MiB, peak above idle {:.1f} MiB\n",
               idle / 1048576.0, peak / 1048576.0, (peak - idle) / 1048576.0);
}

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
    return 0;
}
