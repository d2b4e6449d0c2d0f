// What a page that queues modem_write calls costs the host. Printed:
// - 24 writes of 21 KISS frames of about 4 KB (some 560 s of sound each)
//   sent at once: resident memory idle, queued and at its peak, and how
//   long modem_stats takes while the first burst is being built;
// - for mixes of queued writes (a long burst on the air, then many short or
//   long ones, or many that are refused): how long a modem_stop takes to
//   answer them all, and the threads the process holds meanwhile;
// - how long quit takes with a sound server that hangs in closing, and a
//   modem_start with one that hangs in opening.
// The output is a fake sound device that plays nothing, as a null sink
// nobody drains; the writes go in as the command does, holding no thread.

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
#include <string>
#include <thread>
#include <vector>

#include "core/event_sink.hpp"
#include "core/worker.hpp"
#include "fake_sound.hpp"
#include "modem/modem.hpp"
#include "router_calls.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// VmRSS or VmHWM of this process, in MB.
double status_mb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

using bench::kiss_frame;
using bench::NoEvents;

// `frames` frames of `size` bytes in one write, persistence 255.
std::vector<uint8_t> write_of(int frames, size_t size) {
    std::vector<uint8_t> data{0xC0, 0x02, 0xFF, 0xC0};
    for (int i = 0; i < frames; ++i) {
        auto f = kiss_frame(std::string(size, static_cast<char>('A' + i % 26)));
        data.insert(data.end(), f.begin(), f.end());
    }
    return data;
}

// The answers of queued writes, counted by their text.
class Answers {
  public:
    WriteAnswer answer() {
        return [this](Result<void> r) {
            std::string text = r ? "sent" : r.error();
            if (text.rfind("the modem already has", 0) == 0) text = "refused: too much waiting";
            std::lock_guard lock(mu_);
            ++by_text_[text];
            ++count_;
            cv_.notify_all();
        };
    }
    size_t count() {
        std::lock_guard lock(mu_);
        return count_;
    }
    bool wait_for(size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
    }
    void print() {
        std::lock_guard lock(mu_);
        for (const auto& [text, n] : by_text_)
            fmt::print("    {} x {}\n", n, text);
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, size_t> by_text_;
    size_t count_ = 0;
};

struct Bench {
    std::shared_ptr<ModemRegistry> registry = std::make_shared<ModemRegistry>();
    NoEvents events;
    uint32_t next_id = 1;

    Bench() {
        auto deps = std::make_shared<ModemDeps>(system_modem_deps());
        deps->busy_limit = std::chrono::seconds(600);
        registry->deps = deps;
    }

    std::shared_ptr<PacketModem> start() {
        auto started = start_modem(registry, {}, 0, modem_events(events));
        if (!started) {
            fmt::print("could not start the modem: {}\n", started.error());
            return nullptr;
        }
        return find_packet_modem(*registry, next_id++).value();
    }
};

// The slowest modem_stats while the first of 24 long writes is built, with
// the receiver fed 20 ms blocks at the sound card's pace meanwhile.
void long_writes(FakeBackend& fake) {
    Bench bench;
    auto modem = bench.start();
    if (!modem) return;
    auto input = fake.stream(1);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        std::vector<float> block(960, 0.0f);
        auto next = Clock::now();
        while (feeding.load() && input && input->capture(block.data(), block.size())) {
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });
    const double idle = status_mb("VmRSS");
    const auto data = write_of(21, 4000);
    constexpr size_t kWrites = 24;
    Answers answers;
    const auto begun = Clock::now();
    for (size_t i = 0; i < kWrites; ++i)
        submit_write(*modem, data, answers.answer());
    const double queued_s = std::chrono::duration<double>(Clock::now() - begun).count();
    // The first burst is built on the transmitter's thread meanwhile.
    double slowest_ms = 0;
    size_t polls = 0;
    while (!modem->snapshot().transmitting) {
        const auto asked = Clock::now();
        (void)modem_stats(*bench.registry, modem->id());
        slowest_ms = std::max(
            slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double built_s = std::chrono::duration<double>(Clock::now() - begun).count();
    feeding.store(false);
    feeder.join();
    const double with_them = status_mb("VmRSS");
    const auto waiting = modem->snapshot().waiting;
    const auto stop_at = Clock::now();
    stop_modem(*bench.registry, modem->id());
    answers.wait_for(kWrites, std::chrono::seconds(60));
    const double stop_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - stop_at).count();
    fmt::print(
        "{} writes of 21 KISS frames of 4000 bytes (560 s each) at once: queued in {:.3f} s, "
        "resident {:.0f} MB idle, {:.0f} MB with them queued ({} waiting, the first on the air "
        "after {:.2f} s), peak {:.0f} MB\n",
        kWrites, queued_s, idle, with_them, waiting, built_s, status_mb("VmHWM"));
    fmt::print("  modem_stats while the first burst was built: slowest {:.2f} ms of {} calls\n",
               slowest_ms, polls);
    fmt::print("  modem_stop answered every write in {:.0f} ms:\n", stop_ms);
    answers.print();
}

// A long burst on the air, then `count` writes of `frames` frames of `size` bytes.
void mix(const char* what, int count, int frames, size_t size) {
    Bench bench;
    auto modem = bench.start();
    if (!modem) return;
    const size_t threads_before = thread_count();
    Answers answers;
    submit_write(*modem, write_of(5, 4000), answers.answer());  // some 134 s
    while (!modem->snapshot().transmitting)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto data = write_of(frames, size);
    for (int i = 0; i < count; ++i)
        submit_write(*modem, data, answers.answer());
    const size_t threads_queued = thread_count();
    const auto waiting = modem->snapshot().waiting;
    const auto stop_at = Clock::now();
    stop_modem(*bench.registry, modem->id());
    const double stop_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - stop_at).count();
    answers.wait_for(static_cast<size_t>(count) + 1, std::chrono::seconds(60));
    const double answered_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - stop_at).count();
    fmt::print(
        "a 134 s burst on the air and {} ({} waiting): threads {} before, {} queued; "
        "modem_stop answered in {:.0f} ms, every write answered after {:.0f} ms:\n",
        what, waiting, threads_before, threads_queued, stop_ms, answered_ms);
    answers.print();
}

// Quit with a modem whose sound server hangs in closing, as the window's
// quit does it: the modems' stop, then the bounded wait for the finisher.
// Then a start while the sound server hangs in opening.
void hung_sound(FakeBackend& fake) {
    Bench bench;
    auto modem = bench.start();
    if (!modem) return;
    fake.hold_closes(true);
    const auto quit_at = Clock::now();
    stop_modems_for_page_load(*bench.registry);
    const auto left = finish_late_joins(quit_at + std::chrono::seconds(4));
    const double quit_s = std::chrono::duration<double>(Clock::now() - quit_at).count();
    fmt::print("quit with a sound close that hangs: {:.2f} s, {} thread(s) left ending\n", quit_s,
               left.size());
    fake.hold_closes(false);
    modem.reset();

    fake.hold_builds(true);
    const auto start_at = Clock::now();
    auto started = start_modem(bench.registry, {}, 0, modem_events(bench.events));
    const double start_s = std::chrono::duration<double>(Clock::now() - start_at).count();
    fmt::print("modem_start with a sound open that hangs: {:.2f} s: {}\n", start_s,
               started ? std::string("started") : started.error());
    fake.hold_builds(false);
    finish_late_joins();
}

void run() {
    auto fake = use_fake_sound();

    long_writes(*fake);
    mix("63 writes of one 100-byte frame", 63, 1, 100);
    mix("80 writes of 7 s", 80, 1, 1000);
    mix("200 writes of 560 s", 200, 21, 4000);
    hung_sound(*fake);
    use_sound_backend(nullptr);
}

}  // namespace
}  // namespace corvane

int main() {
    corvane::run();
    return 0;
}
