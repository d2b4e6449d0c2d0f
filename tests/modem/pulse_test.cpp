// Real sound (a private PulseAudio daemon with the null sink "radio", started
// by tests/sound/with_pulse.sh): one modem transmits into the sink while a
// second one listens on its monitor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/base64.hpp"
#include "core/recording_event_sink.hpp"
#include "core/worker.hpp"
#include "modem/modem.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> ui_frame(const std::string& info) {
    std::vector<uint8_t> f;
    auto address = [&](const std::string& call, int ssid, bool last) {
        for (size_t i = 0; i < 6; ++i)
            f.push_back(static_cast<uint8_t>((i < call.size() ? call[i] : ' ') << 1));
        f.push_back(static_cast<uint8_t>(0x60 | (ssid << 1) | (last ? 1 : 0)));
    };
    address("APRS", 0, false);
    address("N0CALL", 7, true);
    f.push_back(0x03);
    f.push_back(0xF0);
    f.insert(f.end(), info.begin(), info.end());
    return f;
}

std::vector<uint8_t> kiss(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> out;
    out.reserve(frame.size() + 3);
    out.push_back(0xC0);
    out.push_back(0x00);
    out.insert(out.end(), frame.begin(), frame.end());
    out.push_back(0xC0);
    return out;
}

TEST(ModemOnPulse, EveryFrameSentIntoTheSinkIsHeardOnItsMonitor) {
    // The modems report their end to the sink until their late joins are done.
    RecordingEventSink sink;
    auto registry = std::make_shared<ModemRegistry>();
    const auto events = modem_events(sink);
    StartOptions sender;
    sender.input_id = "pulse:radio.monitor";
    sender.output_id = "pulse:radio";
    StartOptions listener = sender;
    listener.maximum_effort = true;
    auto a = start_modem(registry, sender, 0, events);
    ASSERT_TRUE(a) << a.error();
    auto b = start_modem(registry, listener, 0, events);
    ASSERT_TRUE(b) << b.error();
    const uint32_t listener_id = (*b)["id"].get<uint32_t>();

    std::vector<uint8_t> bytes;
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        auto k = kiss(ui_frame("!4903.50N/07201.75W-frame " + std::to_string(i)));
        expected.push_back(encode_base64(k));
        bytes.insert(bytes.end(), k.begin(), k.end());
    }
    auto modem = find_packet_modem(*registry, (*a)["id"].get<uint32_t>());
    ASSERT_TRUE(modem);
    auto sent = modem_write(**modem, bytes);
    ASSERT_TRUE(sent) << sent.error();

    auto heard = [&] {
        std::vector<std::string> out;
        for (const auto& e : sink.named("modem-data"))
            if (e.payload["id"] == listener_id) out.push_back(e.payload["data"]);
        return out;
    };
    // On a busy machine the sound can take long: wait for each next frame, with
    // a guard only against a frame that never comes.
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (heard().size() < expected.size() && std::chrono::steady_clock::now() < guard)
        sink.wait_for("modem-data", sink.named("modem-data").size() + 1, 1s);
    EXPECT_EQ(heard(), expected);

    stop_modems_for_page_load(*registry);
    modem->reset();
    finish_late_joins();
    EXPECT_EQ(sink.named("modem-closed").size(), 2u);
}

// Keeps every core busy until it is dropped, as a loaded desktop would.
class BusyMachine {
  public:
    BusyMachine() {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    x = x + 1;
            });
        }
    }
    ~BusyMachine() {
        stop_.store(true);
        for (auto& t : threads_)
            t.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The longest run of near-silent samples between the first and the last loud one.
size_t longest_silence(const std::vector<float>& s) {
    auto loud = [](float v) { return std::fabs(v) > 0.05f; };
    auto first = std::find_if(s.begin(), s.end(), loud);
    auto end = std::find_if(s.rbegin(), s.rend(), loud).base();
    size_t longest = 0, run = 0;
    for (auto it = first; it < end; ++it) {
        run = std::fabs(*it) < 0.02f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

TEST(ModemOnPulse, ABurstReachesTheSinkWithoutAGapWhileTheMachineIsBusy) {
    // The modems report their end to the sink until their late joins are done.
    RecordingEventSink sink;
    auto registry = std::make_shared<ModemRegistry>();
    StartOptions options;
    options.input_id = "pulse:radio.monitor";
    options.output_id = "pulse:radio";
    options.maximum_effort = true;  // its own receiver adds to the load
    auto started = start_modem(registry, options, 0, modem_events(sink));
    ASSERT_TRUE(started) << started.error();
    auto modem = find_packet_modem(*registry, (*started)["id"].get<uint32_t>());
    ASSERT_TRUE(modem);

    auto monitor = start_sound_link(DeviceOption{"pulse:radio.monitor", ""}, std::nullopt, nullptr);
    ASSERT_TRUE(monitor) << monitor.error();
    std::vector<float> heard;
    std::thread recorder([&] {
        while (auto block = monitor->input_blocks->recv())
            heard.insert(heard.end(), block->begin(), block->end());
    });

    std::vector<uint8_t> bytes;
    for (int i = 0; i < 3; ++i) {
        auto k = kiss(ui_frame(std::string(150, static_cast<char>('a' + i))));
        bytes.insert(bytes.end(), k.begin(), k.end());
    }
    {
        BusyMachine busy;
        auto sent = modem_write(**modem, bytes);
        ASSERT_TRUE(sent) << sent.error();
    }
    const auto stats = modem_stats(*registry, (*modem)->id());
    stop_modems_for_page_load(*registry);
    modem->reset();
    finish_late_joins();
    stop_link(*monitor);
    recorder.join();

    ASSERT_GT(heard.size(), 48000u * 3);
    // 24 samples is half a millisecond: never silent inside an AFSK tone.
    EXPECT_LT(longest_silence(heard), 24u) << stats.dump();
}

}  // namespace
}  // namespace corvane
