// What 24 modem_write calls sent at once cost the host: each carries 21 KISS
// frames of about 4 KB (some 560 s of sound at 1200 baud). Printed: resident
// memory idle, with the writes queued, and at its peak; how the writes were
// answered; and how long a modem_stop takes to end them all. The output is a
// fake sound device that plays nothing, as a null sink nobody drains.

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/event_sink.hpp"
#include "modem/modem.hpp"
#include "sound/fake_backend.hpp"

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

class NoEvents : public EventSink {
  public:
    void emit(std::string_view, nlohmann::ordered_json) override {}
};

std::vector<uint8_t> kiss_frame(char fill) {
    std::vector<uint8_t> f{0xC0, 0x00};
    for (const char* call : {"APRS  ", "N0CALL"})
        for (int i = 0; i < 6; ++i)
            f.push_back(static_cast<uint8_t>(call[i] << 1));
    f.insert(f.begin() + 8, 0x60);
    f.push_back(0x61);
    f.push_back(0x03);
    f.push_back(0xF0);
    f.insert(f.end(), 4000, static_cast<uint8_t>(fill));
    f.push_back(0xC0);
    return f;
}

void run() {
    auto fake = std::make_shared<FakeBackend>();
    FakeEndpoint mic;
    mic.id = "mic";
    mic.description = "Microphone";
    mic.flow = Flow::Capture;
    FakeEndpoint spk;
    spk.id = "spk";
    spk.description = "Speakers";
    spk.flow = Flow::Render;
    fake->set_endpoints({mic, spk});
    fake->set_default(Flow::Capture, "mic");
    fake->set_default(Flow::Render, "spk");
    use_sound_backend(fake);

    auto registry = std::make_shared<ModemRegistry>();
    auto deps = std::make_shared<ModemDeps>(system_modem_deps());
    deps->busy_limit = std::chrono::seconds(600);
    registry->deps = deps;
    NoEvents events;
    auto started = start_modem(registry, {}, 0, modem_events(events));
    if (!started) {
        fmt::print("could not start the modem: {}\n", started.error());
        return;
    }
    auto modem = find_packet_modem(*registry, 1).value();
    const double idle = status_mb("VmRSS");

    std::vector<uint8_t> data{0xC0, 0x02, 0xFF, 0xC0};  // persistence 255
    for (int i = 0; i < 21; ++i) {
        auto f = kiss_frame(static_cast<char>('A' + i));
        data.insert(data.end(), f.begin(), f.end());
    }
    constexpr int kWrites = 24;
    std::mutex mu;
    std::map<std::string, int> answers;
    int answered = 0;
    std::vector<std::thread> writers;
    const auto begun = Clock::now();
    for (int i = 0; i < kWrites; ++i)
        writers.emplace_back([&] {
            auto r = modem_write(*modem, data);
            std::string text = r ? "sent" : r.error();
            if (text.rfind("the modem already has", 0) == 0) text = "refused: too much waiting";
            std::lock_guard lock(mu);
            ++answers[text];
            ++answered;
        });
    // Queued: one on the air, the rest waiting or refused.
    for (;;) {
        const auto s = modem->snapshot();
        int done = 0;
        {
            std::lock_guard lock(mu);
            done = answered;
        }
        if (s.transmitting && done + static_cast<int>(s.waiting) == kWrites - 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double built_s = std::chrono::duration<double>(Clock::now() - begun).count();
    const double queued = status_mb("VmRSS");
    const auto waiting = modem->snapshot().waiting;

    const auto stop_at = Clock::now();
    stop_modem(*registry, 1);
    for (auto& w : writers)
        w.join();
    const double stop_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - stop_at).count();
    fmt::print(
        "{} writes of 21 KISS frames of 4000 bytes at once: resident {:.0f} MB idle, {:.0f} MB "
        "with them queued ({} waiting, one on the air after {:.2f} s), peak {:.0f} MB\n",
        kWrites, idle, queued, waiting, built_s, status_mb("VmHWM"));
    fmt::print("modem_stop ended every write in {:.0f} ms; answers:\n", stop_ms);
    for (const auto& [text, n] : answers)
        fmt::print("  {} x {}\n", n, text);
    use_sound_backend(nullptr);
}

}  // namespace
}  // namespace corvane

int main() {
    corvane::run();
    return 0;
}
