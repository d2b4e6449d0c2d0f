// Figures of the packet modem in the host, printed on every run:
// - latency from the capture of the sound block that holds a frame's last
//   sample to its "modem-data" event, through a whole running modem on the
//   fake sound backend fed at the sound card's pace (20 ms blocks);
// - CPU per modem: one core's time for the receive path per second of
//   48 kHz input, at normal and maximum effort, as a share of one core.

#include <fmt/format.h>
#include <time.h>
#include <nlohmann/json.hpp>

#include <afsk/afsk.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/event_sink.hpp"
#include "fake_sound.hpp"
#include "modem/modem.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
// Measures the packet modem two ways. latency starts a whole modem on the fake sound backend,
// feeds twenty generated frames in 20 ms blocks at real pace, and times from the capture of the
// block holding each frame's last sample to TimingSink's record of the matching "modem-data"
// event. cpu runs an afsk::Receiver directly on the calling thread over 30 s of bursts and silence
// and divides that thread's CPU time by 30. Each latency run installs the fake backend and removes
// it at the end, so the runs in main go strictly one after another.
constexpr uint32_t kRate = 48000;
// 960 samples at 48000 Hz is 20 ms; the latency feed's 20 ms step and cpu's block size both rest
// on this.
constexpr size_t kBlock = 960;  // 20 ms

// Each address character is shifted left one bit and padded with spaces to six; only the last
// address gets the low bit of its SSID byte set, ending the address field. The number n goes into
// the information as four digits, so every frame differs.
std::vector<uint8_t> ui_frame(int n) {
    std::vector<uint8_t> f;
    auto address = [&](const char* call, int ssid, bool last) {
        for (size_t i = 0; i < 6; ++i) {
            char c = i < std::strlen(call) ? call[i] : ' ';
            f.push_back(static_cast<uint8_t>(c << 1));
        }
        f.push_back(static_cast<uint8_t>(0x60 | (ssid << 1) | (last ? 1 : 0)));
    };
    address("APRS", 0, false);
    address("N0CALL", 9, true);
    f.push_back(0x03);
    f.push_back(0xF0);
    const std::string info = fmt::format("!4903.50N/07201.75W-bench frame {:04}", n);
    f.insert(f.end(), info.begin(), info.end());
    return f;
}

// Times each "modem-data" as it arrives.
class TimingSink : public EventSink {
  public:
    void emit(std::string_view name, nlohmann::ordered_json) override {
        if (name != "modem-data") return;
        std::lock_guard lock(mu_);
        times_.push_back(Clock::now());
        cv_.notify_all();
    }
    // Returns the time of the nth event counted from 1, or nullopt if fewer than n arrived within
    // the timeout; the times accumulate over the whole run.
    std::optional<Clock::time_point> wait(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; })) return std::nullopt;
        return times_[n - 1];
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> times_;
};

void latency(bool maximum) {
    auto fake = use_fake_sound();

    auto registry = std::make_shared<ModemRegistry>();
    TimingSink sink;
    StartOptions options;
    options.maximum_effort = maximum;
    auto started = start_modem(registry, options, 0, modem_events(sink));
    if (!started) {
        fmt::print("latency: {}\n", started.error());
        return;
    }
    auto input = fake->stream(1);

    std::vector<double> ms;
    const afsk::KissParams params;
    const auto& profile = afsk::vhf1200();
    // Samples per bit, e.g. 40 at a baud of 1200.
    const double per_bit = kRate / profile.baud;
    for (int n = 1; n <= 20; ++n) {
        const auto frame = ui_frame(n);
        auto sound = afsk::build_burst({frame}, params, profile, 0, kRate, 0.6);
        const auto flags = afsk::flag_counts(params, profile.baud, false);
        // The frame ends with its closing flag, the first tail flag.
        const double bits = (flags.head + 1) * 8.0 + afsk::frame_bits(frame).size();
        // Clamped so the index never passes the burst's last sample.
        const size_t last = std::min(sound.size() - 1, static_cast<size_t>(bits * per_bit));
        // Rounds up to whole blocks and adds ten blocks of silence, e.g. 5000 samples become (5 +
        // 10) × 960 = 14400.
        sound.resize((sound.size() / kBlock + 10) * kBlock, 0.0f);  // silence after
        Clock::time_point fed{};
        auto next = Clock::now();
        // Advancing next by a fixed 20 ms rather than from now keeps the feed at the card's pace
        // without drift.
        for (size_t at = 0; at < sound.size(); at += kBlock) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(20);
            input->capture(sound.data() + at, kBlock);
            // Stamped after the capture call of the block that holds the frame's last sample.
            if (last >= at && last < at + kBlock) fed = Clock::now();
        }
        auto got = sink.wait(static_cast<size_t>(n), std::chrono::seconds(5));
        if (!got) {
            fmt::print("latency: frame {} was not decoded\n", n);
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(*got - fed).count());
    }
    // The modem is stopped and the fake backend dropped so the next run installs a fresh one.
    stop_modem(*registry, 1);
    use_sound_backend(nullptr);
    if (ms.empty()) return;
    // With an even count, ms[size / 2] is the upper of the two middle values.
    std::sort(ms.begin(), ms.end());
    fmt::print(
        "latency ({} effort, vhf1200, 48000 Hz, 20 ms blocks): {} frames, median {:.2f} ms, "
        "max {:.2f} ms (the block holding the frame's end to its modem-data)\n",
        maximum ? "maximum" : "normal", ms.size(), ms[ms.size() / 2], ms.back());
}

// Per-thread CPU time, so only decoding on the calling thread counts, not sleeps or other threads.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void cpu(const char* mode, bool maximum) {
    const auto config = afsk::modem_config(mode, maximum);
    afsk::Receiver rx(config, kRate);
    // 30 s of input: bursts of frames between silence.
    std::vector<float> sound;
    const afsk::KissParams params;
    // Each pass adds a burst of two frames and one second of silence until 30 s is reached; the
    // excess is cut off below.
    for (int n = 0; sound.size() < 30 * kRate; ++n) {
        auto b = afsk::build_burst({ui_frame(n), ui_frame(n + 1000)}, params, config.profile, 0,
                                   kRate, 0.5);
        sound.insert(sound.end(), b.begin(), b.end());
        sound.insert(sound.end(), kRate, 0.0f);
    }
    sound.resize(30 * kRate);
    const double start = thread_cpu_seconds();
    size_t frames = 0;
    // 30 × 48000 samples is exactly 1500 whole blocks, so none is left over.
    for (size_t at = 0; at + kBlock <= sound.size(); at += kBlock)
        frames += rx.process_block(std::span<const float>(sound.data() + at, kBlock)).frames.size();
    const double used = thread_cpu_seconds() - start;
    fmt::print(
        "cpu ({}, {} effort, 48000 Hz): {:.1f} % of one core ({:.3f} s for 30 s of sound, "
        "{} decoders, {} frames)\n",
        config.profile.name, maximum ? "maximum" : "normal", used / 30.0 * 100.0, used,
        rx.decoder_count(), frames);
}

}  // namespace
}  // namespace corvane

int main() {
    corvane::latency(false);
    corvane::latency(true);
    corvane::cpu("vhf1200", false);
    corvane::cpu("vhf1200", true);
    corvane::cpu("hf300", false);
    corvane::cpu("hf300", true);
    return 0;
}
