// Region downloads and deletes from a local HTTP server, interleaved with a
// page's writes into its database, while the host writes its own store on
// another thread, all in one app data folder: prints how many page writes
// were refused as the host's files (none may be). Each cycle the page opens
// its database with a region present, as after a page load, and the region
// is deleted before half of its writes. A deleted region and a finished host
// journal free inode numbers that the page's next journal gets on a disk
// file system (tmpfs does not reuse them soon): give a folder on one.
//
// Usage: region_cycle_bench [cycles] [folder]
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "core/recording_event_sink.hpp"
#include "db/fake_key_protector.hpp"
#include "db/kv_store.hpp"
#include "db/state_store.hpp"
#include "regions/region_manager.hpp"
#include "test_server.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

constexpr size_t kRegionBytes = 64 * 1024;
constexpr int kPageWritesPerStep = 2;

[[noreturn]] void give_up(const std::string& why) {
    fmt::print(stderr, "region_cycle_bench: {}\n", why);
    std::exit(1);
}

void make_region(const fs::path& path) {
    std::string bytes(kRegionBytes, '\0');
    std::mt19937 rng(7);
    for (auto& c : bytes)
        c = static_cast<char>(rng());
    bytes.replace(0, 8, std::string("PMTiles\x03", 8));
    std::ofstream(path, std::ios::binary) << bytes;
}

// Removed with all it holds.
struct Folder {
    fs::path path;
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    std::string templ = (base / "region-cycles-XXXXXX").string();
    if (!::mkdtemp(templ.data())) give_up("cannot make a folder in " + base.string());
    const Folder work{templ};
    const fs::path app = work.path / "app";
    fs::create_directories(app);
    struct statfs fsinfo {};
    const bool on_tmpfs = ::statfs(app.c_str(), &fsinfo) == 0 && fsinfo.f_type == 0x01021994;

    testing::TestServer server;
    if (!server.ok()) give_up(server.error());
    const fs::path served = fs::path(server.dir()) / "region.pmtiles";
    make_region(served);
    server.route("/region.pmtiles", {{"body_file", served.string()}});

    FakeKeyProtector protector;
    auto opened = open_state_store(app, protector);
    if (!opened) give_up(opened.error());
    auto& s = opened.value();
    if (auto r = s.manager->open("page.db"); !r) give_up(r.error());
    if (auto r = s.manager->execute("page.db", "CREATE TABLE t (n)", json::array()); !r)
        give_up(r.error());
    s.manager->close("page.db");

    regions::RegionManager manager(app / "basemaps");
    RecordingEventSink events;
    long writes = 0, refused = 0, failed = 0, download_failures = 0;
    std::atomic<long> host_failures{0};
    std::string first_failure;
    auto page_writes = [&](int cycle) {
        for (int k = 0; k < kPageWritesPerStep; ++k) {
            ++writes;
            auto r =
                s.manager->execute("page.db", "INSERT INTO t VALUES (?1)", json::array({cycle}));
            if (r) continue;
            if (r.error().find("the host keeps its own data under that name") != std::string::npos)
                ++refused;
            else
                ++failed;
            if (first_failure.empty()) first_failure = r.error();
        }
    };
    // The host's journal comes and goes with each of its writes.
    std::atomic<bool> stop{false};
    std::atomic<long> host_writes{0};
    std::thread host([&] {
        for (long n = 0; !stop.load(); ++n) {
            if (!kv_set(*s.store, "host", std::to_string(n))) ++host_failures;
            host_writes.fetch_add(1);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        std::promise<bool> done;
        manager.start_download(
            {"cycle", server.http("/region.pmtiles"), "cycle.pmtiles", kRegionBytes}, events,
            [&](Result<nlohmann::ordered_json> r) { done.set_value(!!r); });
        if (!done.get_future().get()) ++download_failures;
        if (auto r = s.manager->open("page.db"); !r) give_up(r.error());
        page_writes(i);
        if (!regions::delete_region(manager.folder(), "cycle")) ++download_failures;
        page_writes(i);
        s.manager->close("page.db");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    host.join();
    fmt::print(
        "{} region download/delete cycles ({}), {} page writes, {} host writes beside them: "
        "{} page writes refused as the host's files, {} failed otherwise; {} region steps and "
        "{} host writes failed; {:.1f} ms a cycle\n",
        cycles, on_tmpfs ? "on tmpfs, which reuses no freed number soon" : "on a disk file system",
        writes, host_writes.load(), refused, failed, download_failures, host_failures.load(),
        seconds * 1000 / cycles);
    if (!first_failure.empty()) fmt::print("first page write failure: {}\n", first_failure);
    return refused == 0 && failed == 0 ? 0 : 1;
}
