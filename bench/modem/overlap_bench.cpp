// Overlapped starts and stops, and how soon a stop cuts a burst, through the
// router on the fake sound backend. Printed:
// - 500 rounds of cw_start, cw_stop, sstv_start, sstv_stop, modem_start and
//   modem_stop sent without waiting (50 rounds in flight at a time): the
//   calls answered, and threads, descriptors, free pool threads and resident
//   memory before and after (malloc's arenas bounded as the program bounds
//   them; --glibc-arenas leaves glibc's own bound);
// - modem_stop in the middle of bursts of about 1, 7, 12 and 30 s of sound,
//   with an output that takes sound as a sound server does (up to 10 s
//   ahead of what is heard): how long the stop takes, and the write's
//   answer and how long after the stop it came.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/event_sink.hpp"
#include "core/malloc_arenas.hpp"
#include "core/managed_state.hpp"
#include "core/runtime.hpp"
#include "core/worker.hpp"
#include "cw/commands.hpp"
#include "cw/cw_manager.hpp"
#include "fake_sound.hpp"
#include "modem/commands.hpp"
#include "modem/modem.hpp"
#include "router.hpp"
#include "router_calls.hpp"
#include "sound/commands.hpp"
#include "sstv/commands.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr uint32_t kRate = 48000;

size_t count_entries(const char* folder) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

// Resident memory now ("VmRSS") or at its peak ("VmHWM"), in MB.
double resident_mb(std::string_view field = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024;
    return 0;
}

using bench::dispatch_call;
using bench::NoEvents;
using bench::Pending;

// The host's areas for these commands, on one router.
struct Host {
    Host() : runtime(2), router(App{events, runtime, state}) {
        inputs = new_listen_inputs();
        state.manage(modems);
        state.manage(std::make_shared<SstvManager>(folder, inputs));
        state.manage(std::make_shared<CwManager>(inputs));
        register_modem_commands(router);
        register_sstv_commands(router);
        register_cw_commands(router);
        register_sound_commands(router);
    }
    ~Host() {
        runtime.shutdown();
        for (const auto& [id, m] : modems->modems.snapshot())
            stop_modem(*modems, id);
    }

    // Pool threads free to run a blocking call now: probes that each wait
    // until all have begun, counted as they begin, up to 64.
    size_t free_pool_threads() {
        register_probe();
        auto shared = probe;
        {
            std::lock_guard lock(shared->mu);
            shared->begun = 0;
            shared->wanted = 64;
        }
        std::vector<std::shared_ptr<Pending>> calls;
        for (int i = 0; i < 64; ++i)
            calls.push_back(dispatch_call(router, "bench_probe", json::object()));
        for (auto& c : calls)
            c->wait(10s);
        std::lock_guard lock(shared->mu);
        return shared->most;
    }

    struct Probe {
        std::mutex mu;
        std::condition_variable cv;
        size_t begun = 0;
        size_t most = 0;
        size_t wanted = 0;
    };
    void register_probe() {
        if (probe) return;
        probe = std::make_shared<Probe>();
        router.add(
            blocking_command("bench_probe", with(), "probing", [p = probe](auto&) -> Result<json> {
                std::unique_lock lock(p->mu);
                p->most = std::max(p->most, ++p->begun);
                p->cv.notify_all();
                p->cv.wait_for(lock, 2s, [&] { return p->begun >= p->wanted; });
                return json(nullptr);
            }));
    }

    std::filesystem::path folder = std::filesystem::temp_directory_path();
    NoEvents events;
    Runtime runtime;
    ManagedState state;
    Router router;
    std::shared_ptr<ListenInputs> inputs;
    std::shared_ptr<ModemRegistry> modems = std::make_shared<ModemRegistry>();
    std::shared_ptr<Probe> probe;
};

std::string mode_tables() {
    std::ifstream in(CORVANE_SSTV_MODES);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void overlapped() {
    auto fake = use_fake_sound();
    Host host;
    const std::string modes = mode_tables();
    const size_t free_before = host.free_pool_threads();
    const size_t threads_before = count_entries("/proc/self/task");
    const size_t fds_before = count_entries("/proc/self/fd");
    const double resident_before = resident_mb();

    constexpr int kRounds = 500;
    constexpr int kInFlight = 50;
    size_t sent = 0;
    size_t answered = 0;
    std::map<std::string, size_t> texts;
    const auto began = Clock::now();
    uint32_t next_modem = 1;
    for (int round = 0; round < kRounds; round += kInFlight) {
        std::vector<std::pair<std::string, std::shared_ptr<Pending>>> calls;
        for (int i = 0; i < kInFlight; ++i) {
            auto add = [&](const std::string& name, json args) {
                calls.emplace_back(name, dispatch_call(host.router, name, std::move(args)));
            };
            add("cw_start", {{"options", json::object()}});
            add("cw_stop", json::object());
            add("sstv_start", {{"options", {{"modesJson", modes}}}});
            add("sstv_stop", json::object());
            add("modem_start", {{"options", json::object()}});
            // Ids count up: most stops meet the modem started beside them.
            add("modem_stop", {{"id", next_modem++}});
        }
        sent += calls.size();
        for (auto& [name, call] : calls) {
            if (!call->wait(60s)) {
                ++texts[name + ": no answer"];
                continue;
            }
            ++answered;
            std::string text = call->text;
            if (text.starts_with("{")) text = "{...}";
            ++texts[name + ": " + text];
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // What is left running is stopped, and the late joins finished.
    dispatch_call(host.router, "cw_stop", json::object())->wait(60s);
    dispatch_call(host.router, "sstv_stop", json::object())->wait(60s);
    for (const auto& [id, m] : host.modems->modems.snapshot())
        dispatch_call(host.router, "modem_stop", {{"id", id}})->wait(60s);
    finish_late_joins(Clock::now() + 10s);
    const size_t free_after = host.free_pool_threads();
    const size_t threads_after = count_entries("/proc/self/task");
    const size_t fds_after = count_entries("/proc/self/fd");
    const double resident_peak = resident_mb("VmHWM:");
    // The pool's last job gives free memory back after it answered.
    std::this_thread::sleep_for(1s);
    const double resident_after = resident_mb();

    fmt::print("overlapped starts and stops: {} rounds of 6 calls, {} at a time, in {:.1f} s\n",
               kRounds, kInFlight * 6, seconds);
    fmt::print("  answered {} of {}\n", answered, sent);
    for (const auto& [text, n] : texts)
        fmt::print("    {:5} x {}\n", n, text);
    fmt::print("  threads     {} before, {} after\n", threads_before, threads_after);
    fmt::print("  descriptors {} before, {} after\n", fds_before, fds_after);
    fmt::print("  free pool threads {} before, {} after (of 64)\n", free_before, free_after);
    fmt::print("  input streams open after: {}\n", fake->open_streams());
    fmt::print("  resident memory {:.1f} MB before, {:.1f} MB at the peak, {:.1f} MB 1 s after\n",
               resident_before, resident_peak, resident_after);
}

// One write of `frames` frames of `size` bytes, persistence 255.
std::vector<uint8_t> write_of(int frames, size_t size) {
    std::vector<uint8_t> data{0xC0, 0x02, 0xFF, 0xC0};
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> f{0xC0, 0x00};
        for (const char* call : {"APRS  ", "N0CALL"})
            for (int k = 0; k < 6; ++k)
                f.push_back(static_cast<uint8_t>(call[k] << 1));
        f.insert(f.begin() + 8, 0x60);
        f.push_back(0x61);
        f.push_back(0x03);
        f.push_back(0xF0);
        f.insert(f.end(), size, static_cast<uint8_t>('A' + i % 26));
        f.push_back(0xC0);
        data.insert(data.end(), f.begin(), f.end());
    }
    return data;
}

void stop_latency() {
    struct Burst {
        int frames;
        size_t size;  // bytes of each frame's information
    };
    // About 1, 7, 12 and 30 s of sound at 1200 baud.
    const Burst bursts[] = {{1, 120}, {1, 1000}, {2, 850}, {4, 1080}};
    fmt::print("modem_stop in the middle of a burst (output 10 s ahead of what is heard):\n");
    for (const auto& b : bursts) {
        auto fake = use_fake_sound();
        Host host;
        auto started = dispatch_call(host.router, "modem_start", {{"options", json::object()}});
        started->wait(30s);
        if (!started->text.starts_with("{")) {
            fmt::print("  modem_start: {}\n", started->text);
            return;
        }
        const uint32_t id = json::parse(started->text)["id"].get<uint32_t>();
        auto modem = find_packet_modem(*host.modems, id);
        ServerLikeOutput server(fake->stream(0), 10s, 960 * 50);  // up to 10 s ahead
        auto write =
            dispatch_call(host.router, "modem_write",
                          {{"id", id}, {"data", encode_base64(write_of(b.frames, b.size))}});
        // The burst is built and queued before the output takes any of it.
        size_t samples = 0;
        const auto limit = Clock::now() + 60s;
        while (Clock::now() < limit && (samples = (*modem)->output().snapshot().queued) == 0)
            std::this_thread::sleep_for(1ms);
        const double length = static_cast<double>(samples) / kRate;
        server.start();
        const auto keyed = Clock::now();
        const auto stop_after = std::chrono::duration<double>(std::min(3.0, length / 2));
        std::this_thread::sleep_until(keyed +
                                      std::chrono::duration_cast<Clock::duration>(stop_after));
        const auto stop_at = Clock::now();
        auto stopped = dispatch_call(host.router, "modem_stop", {{"id", id}});
        stopped->wait(30s);
        write->wait(60s);
        const double stop_s = std::chrono::duration<double>(stopped->at - stop_at).count();
        const double write_s = std::chrono::duration<double>(write->at - stop_at).count();
        fmt::print(
            "  burst {:5.1f} s of sound, stopped {:.1f} s in: modem_stop {:.3f} s, write answered "
            "{:.3f} s after the stop: {}\n",
            length, stop_after.count(), stop_s, write_s, write->text);
        use_sound_backend(nullptr);
    }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    const bool glibc_arenas = argc > 1 && std::string(argv[1]) == "--glibc-arenas";
    if (!glibc_arenas) corvane::bound_malloc_arenas();
    fmt::print("malloc's arenas: {}\n", glibc_arenas ? "glibc's bound" : "bounded as the program");
    corvane::overlapped();
    corvane::stop_latency();
    corvane::finish_late_joins(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    return 0;
}
