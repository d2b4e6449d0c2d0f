// The order modem_write calls go on the air in, and how soon a burst ends
// when the sound server stops taking its sound. Printed:
// - 1,000 rounds of two writes (400 and 20 bytes of information) sent
//   through the router without waiting, every other round behind a burst
//   already on the air: the rounds heard out of order, decoding what the
//   fake output was given;
// - bursts of about 1, 7 and 27 s whose output stops taking sound 0.5 s
//   after the key-up: how long after that the write was answered and the
//   transmitter unkeyed. On the fake sound, with an output that takes sound
//   as a sound server does and then nothing; and, run through
//   tests/sound/with_pulse.sh, on a real PulseAudio daemon stopped with
//   SIGSTOP.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <afsk/profile.hpp>
#include <afsk/receiver.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/event_sink.hpp"
#include "core/managed_state.hpp"
#include "core/runtime.hpp"
#include "core/worker.hpp"
#include "fake_sound.hpp"
#include "modem/commands.hpp"
#include "modem/modem.hpp"
#include "router.hpp"
#include "router_calls.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr uint32_t kRate = 48000;

double seconds_since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

using bench::dispatch_call;
using bench::kiss_frame;
using bench::NoEvents;
using bench::Pending;

// Persistence 255 (at once) and 100 ms of flags ahead, then the frames.
std::vector<uint8_t> with_params(const std::vector<uint8_t>& frames) {
    std::vector<uint8_t> data{0xC0, 0x02, 0xFF, 0xC0, 0xC0, 0x01, 10, 0xC0};
    data.insert(data.end(), frames.begin(), frames.end());
    return data;
}

// A router with the modem's rows, as the host has it.
struct Host {
    explicit Host(std::shared_ptr<ModemDeps> deps) : router(App{events, runtime, state}) {
        modems->deps = std::move(deps);
        state.manage(modems);
        register_modem_commands(router);
    }
    ~Host() {
        runtime.shutdown();
        for (const auto& [id, m] : modems->modems.snapshot())
            stop_modem(*modems, id);
    }

    // Starts a modem; none with the failure printed.
    std::shared_ptr<PacketModem> start(json options) {
        auto started = dispatch_call(router, "modem_start", {{"options", std::move(options)}});
        started->wait(60s);
        if (!started->text.starts_with("{")) {
            fmt::print("  modem_start: {}\n", started->text);
            return nullptr;
        }
        const uint32_t id = json::parse(started->text)["id"].get<uint32_t>();
        auto m = find_packet_modem(*modems, id);
        return m ? *m : nullptr;
    }

    NoEvents events;
    Runtime runtime;
    ManagedState state;
    Router router;
    std::shared_ptr<ModemRegistry> modems = std::make_shared<ModemRegistry>();
};

// Decodes what the output is given, as fast as a receiver can: the order
// the frames went on the air in.
class Listener {
  public:
    explicit Listener(std::shared_ptr<FakeStreamCore> out)
        : out_(std::move(out)), rx_(afsk::modem_config("", false, std::nullopt), kRate) {
        thread_ = std::thread([this] { run(); });
    }
    ~Listener() {
        done_.store(true);
        thread_.join();
    }
    std::vector<std::string> heard() {
        std::lock_guard lock(mu_);
        return heard_;
    }

  private:
    void run() {
        std::vector<float> buf(960);
        while (!done_.load()) {
            std::fill(buf.begin(), buf.end(), 0.0f);
            const auto now = MonoClock::now();
            if (!out_->render(buf.data(), buf.size(), OutputTimes{now, now})) return;
            auto r = rx_.process_block(buf);
            std::lock_guard lock(mu_);
            for (const auto& k : r.kiss)
                heard_.emplace_back(k.begin(), k.end());
        }
    }

    std::shared_ptr<FakeStreamCore> out_;
    afsk::Receiver rx_;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::vector<std::string> heard_;
    std::thread thread_;
};

void on_air_order() {
    auto fake = use_fake_sound();
    auto deps = std::make_shared<ModemDeps>(system_modem_deps());
    Host host(deps);
    auto modem = host.start(json::object());
    if (!modem) return;
    Listener listener(fake->stream(0));
    const std::string id = std::to_string(modem->id());

    constexpr int kRounds = 1000;
    struct Round {
        std::string a, b;
    };
    std::vector<Round> rounds;
    std::map<std::string, size_t> answers;
    const auto began = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::shared_ptr<Pending>> calls;
        auto write = [&](const std::vector<uint8_t>& data) {
            calls.push_back(dispatch_call(host.router, "modem_write",
                                          {{"id", modem->id()}, {"data", encode_base64(data)}}));
        };
        if (round % 2 == 1) {
            write(with_params(kiss_frame(fmt::format("X{:04}", round))));
            const auto limit = Clock::now() + 30s;
            while (!modem->snapshot().transmitting && Clock::now() < limit)
                std::this_thread::sleep_for(100us);
        }
        const auto a = kiss_frame(fmt::format("A{:04}", round) + std::string(395, 'a'));
        const auto b = kiss_frame(fmt::format("B{:04}", round) + std::string(15, 'b'));
        write(with_params(a));
        write(b);
        rounds.push_back({std::string(a.begin(), a.end()), std::string(b.begin(), b.end())});
        for (auto& c : calls)
            ++answers[c->wait(120s) ? c->text : "no answer"];
    }
    // The last frame is decoded a moment after its write's answer.
    const auto limit = Clock::now() + 30s;
    while (listener.heard().size() < rounds.size() * 2 + kRounds / 2 && Clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    const double took = seconds_since(began, Clock::now());

    std::map<std::string, size_t> at;
    const auto heard = listener.heard();
    for (size_t i = 0; i < heard.size(); ++i)
        at.emplace(heard[i], i);
    size_t out_of_order = 0;
    size_t missing = 0;
    for (const auto& r : rounds) {
        auto a = at.find(r.a);
        auto b = at.find(r.b);
        if (a == at.end() || b == at.end())
            ++missing;
        else if (b->second < a->second)
            ++out_of_order;
    }
    fmt::print(
        "back-to-back writes through the router: {} rounds of a 400-byte and a 20-byte frame "
        "sent without waiting, every other one behind a burst on the air, in {:.1f} s\n",
        kRounds, took);
    fmt::print("  out of order: {} of {} rounds; not heard: {}; frames heard {}\n", out_of_order,
               kRounds, missing, heard.size());
    for (const auto& [text, n] : answers)
        fmt::print("    {:5} x {}\n", n, text);
    use_sound_backend(nullptr);
}

// When the transmitter was keyed and unkeyed.
struct Keyed {
    std::mutex mu;
    std::optional<Clock::time_point> on, off;
};

class TimedLine : public PttLine {
  public:
    explicit TimedLine(std::shared_ptr<Keyed> k) : k_(std::move(k)) {}
    Result<void> set(bool on) override {
        std::lock_guard lock(k_->mu);
        // The first unkeying after the key-up: a watchdog's, or the send's own.
        if (on)
            k_->on = Clock::now();
        else if (k_->on && !k_->off)
            k_->off = Clock::now();
        return ok();
    }

  private:
    std::shared_ptr<Keyed> k_;
};

// The pid of the daemon tests/sound/with_pulse.sh started, or 0.
pid_t pulse_pid() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (!run) return 0;
    std::ifstream file(std::string(run) + "/pulse/pid");
    pid_t pid = 0;
    return (file >> pid) ? pid : 0;
}

// Bursts of about 1, 7 and 27 s; the output stops taking sound 0.5 s after
// the key-up.
void stopped_server(bool real) {
    const pid_t pid = real ? pulse_pid() : 0;
    if (real && pid == 0) {
        fmt::print("a real sound server that stops: run through tests/sound/with_pulse.sh\n");
        return;
    }
    fmt::print("the output stops taking sound 0.5 s into a burst ({}):\n",
               real ? "a real PulseAudio daemon stopped with SIGSTOP"
                    : "fake sound taking up to 2 s ahead, then nothing");
    struct Burst {
        int frames;
        size_t bytes;  // of information, each
    };
    const Burst bursts[] = {{1, 120}, {1, 1030}, {3, 1300}};  // about 1, 7 and 27 s
    for (const auto& [count, bytes] : bursts) {
        std::shared_ptr<FakeBackend> fake;
        if (!real) fake = use_fake_sound();
        auto keyed = std::make_shared<Keyed>();
        auto deps = std::make_shared<ModemDeps>(system_modem_deps());
        deps->open_keying = [keyed](auto&, auto&, auto&, auto&) -> Result<OpenedKeying> {
            OpenedKeying k;
            k.line = std::make_unique<TimedLine>(keyed);
            k.text = "RTS on the bench";
            k.kind = "serial";
            return k;
        };
        Host host(deps);
        json options = json::object();
        if (real) {
            options["inputId"] = "pulse:radio.monitor";
            options["outputId"] = "pulse:radio";
        }
        auto modem = host.start(options);
        if (!modem) return;
        // Up to 2 s ahead of what is heard, until it stops taking any.
        std::optional<ServerLikeOutput> server;
        if (!real) {
            server.emplace(fake->stream(0), 2s, 960 * 10);
            server->start();
        }
        std::vector<uint8_t> frames;
        for (int i = 0; i < count; ++i) {
            auto f = kiss_frame(std::string(bytes, static_cast<char>('A' + i)));
            frames.insert(frames.end(), f.begin(), f.end());
        }
        auto write =
            dispatch_call(host.router, "modem_write",
                          {{"id", modem->id()}, {"data", encode_base64(with_params(frames))}});
        // Keyed, its sound queued, then 0.5 s of it taken.
        size_t samples = 0;
        std::optional<Clock::time_point> keyed_at;
        const auto limit = Clock::now() + 60s;
        while (Clock::now() < limit && (!keyed_at || Clock::now() < *keyed_at + 500ms)) {
            samples = std::max(samples, modem->output().snapshot().queued);
            if (!keyed_at) {
                std::lock_guard lock(keyed->mu);
                keyed_at = keyed->on;
            }
            std::this_thread::sleep_for(1ms);
        }
        const double sound = static_cast<double>(samples) / kRate;
        const auto stopped_at = Clock::now();
        if (real)
            ::kill(pid, SIGSTOP);
        else
            server->stop_taking();
        const bool answered = write->wait(300s);
        const auto answered_at = Clock::now();
        std::optional<Clock::time_point> off;
        {
            std::lock_guard lock(keyed->mu);
            off = keyed->off;
        }
        if (real) ::kill(pid, SIGCONT);
        fmt::print(
            "  burst {:5.1f} s: write answered {:.2f} s after the stop, unkeyed {} s after: {}\n",
            sound, seconds_since(stopped_at, answered ? write->at : answered_at),
            off ? fmt::format("{:.2f}", seconds_since(stopped_at, *off)) : std::string("not"),
            answered ? write->text : "no answer within 300 s");
        server.reset();
        dispatch_call(host.router, "modem_stop", {{"id", modem->id()}})->wait(60s);
        if (!real) use_sound_backend(nullptr);
    }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "order") corvane::on_air_order();
    if (only.empty() || only == "stall") {
        corvane::stopped_server(false);
        corvane::stopped_server(true);
    }
    corvane::finish_late_joins(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    return 0;
}
