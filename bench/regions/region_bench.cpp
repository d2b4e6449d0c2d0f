// Region figures: download throughput from a loopback HTTP server against the
// curl program on the same file, and byte-range reads per second through the
// "asset" scheme in a real window against reading the file directly.
// Needs a display: run it through run_region_bench.sh.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "core/recording_event_sink.hpp"
#include "page_harness.hpp"
#include "regions/install.hpp"
#include "regions/region_manager.hpp"
#include "temp_dir.hpp"

// Handed to posix_spawn so the python3 child gets this process's environment.
extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The single argument of the "report" command: whatever JSON object the page sends back.
constexpr auto result_arg = arg::any_json<"result">;
using Clock = std::chrono::steady_clock;

// 256 << 20 is 268435456 bytes (256 MiB), the size of the file each download round fetches.
constexpr uint64_t kFileBytes = 256ull << 20;
// The page makes this many reads of kRangeBytes (16 KiB). The direct pread loop makes 50 times as
// many, so its rate rests on a longer run.
constexpr int kRangeReads = 2000;
constexpr int kRangeBytes = 16384;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Writes `size` bytes by repeating one 1 MiB block of pseudo-random bytes from the fixed seed 7,
// so every run writes the same file. The last write is cut to what is left: a size of 1.5 MiB
// gives one full block and then a 0.5 MiB write.
void make_region(const fs::path& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : block)
        c = static_cast<char>(rng());
    // The block starts with this 8-byte header, so the file opens with it. Because the block
    // repeats, the header also recurs at every 1 MiB offset.
    std::memcpy(block.data(), "PMTiles\x03", 8);
    for (uint64_t done = 0; done < size; done += block.size())
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
}

// Binding with sin_port left at 0 lets the kernel choose a free loopback port. getsockname reads
// that port back, and the socket is closed before the number is returned.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// One connection attempt; it succeeds only once something listens on the port.
bool can_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// python3's http.server on 127.0.0.1, serving `dir`, for as long as it lives.
class FileServer {
  public:
    // posix_spawn takes mutable char* arguments, hence the local strings and .data(). The child's
    // stderr goes to /dev/null. The loop then polls up to 200 times at 50 ms intervals, about 10
    // s, for the port to accept. The constructor returns after that even if the server never came
    // up.
    explicit FileServer(const fs::path& dir) : port_(free_port()) {
        std::string py = "/usr/bin/python3", port = std::to_string(port_), d = dir.string();
        std::string m = "-m", mod = "http.server", b = "--bind", host = "127.0.0.1",
                    dd = "--directory";
        char* argv[] = {py.data(), m.data(), mod.data(),  b.data(), host.data(),
                        dd.data(), d.data(), port.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid_, py.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 200 && !can_connect(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // waitpid after SIGTERM reaps the child, so no zombie outlives the server object.
    ~FileServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& name) const {
        return fmt::format("http://127.0.0.1:{}/{}", port_, name);
    }

  private:
    int port_;
    pid_t pid_ = -1;
};

// Runs three rounds. Each round downloads into a fresh folder, times curl on the same URL, then
// deletes both results so the next round starts empty. MiB/s is the file's MiB over the elapsed
// seconds, e.g. 256 MiB in 2 s gives 128.
void download_figures(const fs::path& work) {
    fs::create_directories(work / "serve");
    make_region(work / "serve" / "big.pmtiles", kFileBytes);
    FileServer server(work / "serve");
    double mib = static_cast<double>(kFileBytes) / (1 << 20);
    for (int round = 0; round < 3; ++round) {
        auto folder = work / fmt::format("basemaps{}", round);
        regions::RegionManager manager(folder);
        RecordingEventSink events;
        auto t = Clock::now();
        // The completion callback fills this promise, so get() below blocks until start_download
        // reports success or failure.
        std::promise<Result<nlohmann::ordered_json>> answer;
        manager.start_download(
            {"bench", server.url("big.pmtiles"), "big", kFileBytes}, events,
            [&](Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); });
        auto r = answer.get_future().get();
        double ours = seconds_since(t);
        if (!r) fmt::print("region_download failed: {}\n", r.error());
        auto out = work / fmt::format("curl{}.bin", round);
        t = Clock::now();
        int rc = std::system(
            fmt::format("curl -s -o '{}' '{}'", out.string(), server.url("big.pmtiles")).c_str());
        double curl = seconds_since(t);
        fmt::print(
            "download {} MiB: region_download {:.0f} MiB/s ({} events), curl {:.0f} MiB/s{}\n", mib,
            mib / ours, events.named("region-progress").size(), mib / curl,
            rc == 0 ? "" : " (curl failed)");
        fs::remove_all(folder);
        fs::remove(out);
    }
    fs::remove_all(work / "serve");
}

// RANGE and READS are placeholders that range_figures replaces with numbers. Offsets come from a
// seeded linear congruential generator kept below size - RANGE, so every read is full length. The
// second pass runs 16 loops of READS/16 reads each (2000/16 = 125). The result, or an error text,
// goes back through 'report'.
const char* const kPage = R"HTML(<!doctype html><html><head></head><body><script>
(async () => {
  const r = {};
  try {
    const path = await window.__corvaneInvoke('region_path', { id: 'bench' });
    const url = 'asset://localhost/' + encodeURIComponent(path);
    const size = await window.__corvaneInvoke('bench_size', {});
    let seed = 7;
    const next = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed; };
    const one = async () => {
      const at = next() % (size - RANGE);
      const resp = await fetch(url, { headers: { Range: `bytes=${at}-${at + RANGE - 1}` } });
      const b = await resp.arrayBuffer();
      if (b.byteLength !== RANGE) throw new Error('short read ' + b.byteLength);
    };
    let t = performance.now();
    for (let i = 0; i < READS; ++i) await one();
    r.sequential = READS / ((performance.now() - t) / 1000);
    t = performance.now();
    await Promise.all(Array.from({ length: 16 }, async () => { for (let i = 0; i < READS / 16; ++i) await one(); }));
    r.inFlight16 = READS / ((performance.now() - t) / 1000);
  } catch (e) {
    r.error = String(e);
  }
  await window.__corvaneInvoke('report', { result: r });
})();
</script></body></html>)HTML";

// Measures the same random 16 KiB reads first with pread on the file directly, then through the
// asset scheme inside the page, on one 64 MiB file.
void range_figures(const fs::path& work) {
    auto folder = work / "basemaps";
    fs::create_directories(folder);
    uint64_t size = 64ull << 20;
    make_region(folder / "bench.pmtiles", size);

    // Directly: pread of the same number of ranges.
    int fd = open((folder / "bench.pmtiles").c_str(), O_RDONLY);
    std::vector<char> buf(kRangeBytes);
    std::mt19937_64 rng(7);
    auto t = Clock::now();
    // Offsets are rng() % (size - kRangeBytes), so a read never runs past the end of the file. A
    // short read is printed but still counted in the rate.
    for (int i = 0; i < kRangeReads * 50; ++i)
        if (pread(fd, buf.data(), buf.size(), static_cast<off_t>(rng() % (size - kRangeBytes))) !=
            kRangeBytes)
            fmt::print("short pread\n");
    double direct = kRangeReads * 50 / seconds_since(t);
    close(fd);

    std::string page = kPage;
    // Every occurrence of each placeholder in the page text is replaced.
    page = std::regex_replace(page, std::regex("RANGE"), std::to_string(kRangeBytes));
    page = std::regex_replace(page, std::regex("READS"), std::to_string(kRangeReads));
    PageHarness harness("com.halvorn.corvane.region-bench", {{"/index.html", page}});
    Host host;
    install_regions_area(host);
    const StartFolders folders{{}, {}, {}, folder};
    StartContext context(harness.state(), folders);
    // If the Register stage fails, the function returns and prints no range figures.
    if (!host.start(StartStage::Register, context)) return;
    for (const auto& [name, factory] : host.schemes())
        harness.shell().register_scheme(name, factory(harness.state()));
    host.register_commands(harness.router());
    json result;
    harness.router().add(main_thread_command("bench_size", with(),
                                             [size](auto&) -> Result<json> { return json(size); }));
    harness.router().add(
        main_thread_command("report", with(result_arg), [&](auto& inv) -> Result<json> {
            result = inv.args[result_arg];
            harness.shell().quit();
            return json(nullptr);
        }));
    harness.run({"region-bench"});
    if (result.contains("error"))
        fmt::print("page failed: {}\n", result["error"].get<std::string>());
    // value() falls back to 0.0, so a failed page prints zero rates after its error line.
    fmt::print(
        "{} KiB range reads: asset scheme {:.0f}/s one at a time, {:.0f}/s with 16 in flight; "
        "pread directly {:.0f}/s\n",
        kRangeBytes / 1024, result.value("sequential", 0.0), result.value("inFlight16", 0.0),
        direct);
}

}  // namespace
}  // namespace corvane

// The temporary directory holds both benchmarks' files for the length of main.
int main() {
    const corvane::test::TempDir work;
    corvane::download_figures(work.path());
    corvane::range_figures(work.path());
    return 0;
}
