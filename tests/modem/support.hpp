#pragma once
// A modem on the fake sound backend: the output is played back into the
// input by a loop-back thread, a little faster than real time, so what a
// modem sends it also hears.

#include <gtest/gtest.h>

#include <afsk/burst.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../sound/support.hpp"
#include "core/base64.hpp"
#include "core/recording_event_sink.hpp"
#include "core/stop_signal.hpp"
#include "keying/fakes.hpp"
#include "modem/modem.hpp"
#include "temp_dir.hpp"

namespace corvane::testing {

inline std::vector<uint8_t> address(const std::string& call, int ssid, bool last) {
    std::vector<uint8_t> a;
    for (size_t i = 0; i < 6; ++i)
        a.push_back(static_cast<uint8_t>((i < call.size() ? call[i] : ' ') << 1));
    a.push_back(static_cast<uint8_t>(0x60 | (ssid << 1) | (last ? 1 : 0)));
    return a;
}

inline std::vector<uint8_t> ui_frame(const std::string& info) {
    auto f = address("APRS", 0, false);
    auto s = address("N0CALL", 1, true);
    f.insert(f.end(), s.begin(), s.end());
    f.push_back(0x03);
    f.push_back(0xF0);
    f.insert(f.end(), info.begin(), info.end());
    return f;
}

// A modem clock that moves only when the test moves it, and counts how often
// it was read: a wait that read it again has seen the time the test set.
class ManualClock {
  public:
    ManualClock() : s_(std::make_shared<State>()) {}

    ModemClock modem_clock() const {
        ModemClock c;
        c.now = [s = s_] {
            std::lock_guard lock(s->mu);
            ++s->reads;
            s->cv.notify_all();
            return s->now;
        };
        c.reread = std::chrono::milliseconds(1);
        return c;
    }
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard lock(s_->mu);
        return s_->now;
    }
    void set(std::chrono::steady_clock::time_point t) {
        std::lock_guard lock(s_->mu);
        s_->now = t;
    }
    size_t reads() const {
        std::lock_guard lock(s_->mu);
        return s_->reads;
    }
    // Waits until the clock was read `n` times in all.
    bool wait_for_reads(size_t n) const {
        std::unique_lock lock(s_->mu);
        return s_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return s_->reads >= n; });
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        size_t reads = 0;
    };
    std::shared_ptr<State> s_;
};

// Keying whose first key-on waits until the test lets it go: the burst
// ahead holds the transmitter for as long as the test needs.
struct GatedKeying {
    class Line : public keying_testing::FakeLine {
      public:
        Line(std::shared_ptr<keying_testing::LineLog> log, StopSignal keyed, StopSignal release)
            : FakeLine(std::move(log)), keyed_(std::move(keyed)), release_(std::move(release)) {}
        Result<void> set(bool on) override {
            if (on && keyed_.stop()) release_.wait();
            return FakeLine::set(on);
        }

      private:
        StopSignal keyed_;
        StopSignal release_;
    };

    std::shared_ptr<keying_testing::LineLog> log = std::make_shared<keying_testing::LineLog>();
    StopSignal keyed;  // the first key-on came
    StopSignal release;

    OpenKeying opener() {
        return [this](auto&, auto&, auto&, auto&) -> Result<OpenedKeying> {
            OpenedKeying k;
            k.line = std::make_unique<Line>(log, keyed, release);
            k.text = "RTS on /dev/ttyUSB0";
            k.kind = "serial";
            return k;
        };
    }
};

// An output far slower than real time: it takes one sample every 100 ms,
// so a burst stays on the air for as long as a test needs without the
// output ever stalling.
class Trickle {
  public:
    explicit Trickle(std::shared_ptr<FakeStreamCore> out) : out_(std::move(out)) {
        thread_ = std::thread([this] {
            float sample = 0;
            while (!done_.load()) {
                const auto now = MonoClock::now();
                if (!out_->render(&sample, 1, OutputTimes{now, now})) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Trickle() {
        done_.store(true);
        thread_.join();
    }
    Trickle(const Trickle&) = delete;
    Trickle& operator=(const Trickle&) = delete;

  private:
    std::shared_ptr<FakeStreamCore> out_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Drives one output stream into one input stream: every round renders a
// buffer and captures it, plus whatever `extra` adds to the input.
class LoopBack {
  public:
    LoopBack(std::shared_ptr<FakeStreamCore> out, std::shared_ptr<FakeStreamCore> in,
             std::chrono::microseconds pause = std::chrono::microseconds(5000))
        : out_(std::move(out)), in_(std::move(in)), pause_(pause) {
        thread_ = std::thread([this] { run(); });
    }
    ~LoopBack() { stop(); }
    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Mixed into the input, looped (a carrier that keeps the channel busy).
    void set_extra(std::vector<float> samples) {
        std::lock_guard lock(mu_);
        extra_ = std::move(samples);
        extra_pos_ = 0;
    }

  private:
    void run() {
        constexpr size_t kBuffer = 960;
        std::vector<float> buf(kBuffer);
        while (!done_.load()) {
            std::fill(buf.begin(), buf.end(), 0.0f);
            auto now = MonoClock::now();
            if (!out_->render(buf.data(), kBuffer, OutputTimes{now, now})) {
                std::fill(buf.begin(), buf.end(), 0.0f);
            }
            {
                std::lock_guard lock(mu_);
                if (!extra_.empty())
                    for (auto& x : buf) {
                        x += extra_[extra_pos_];
                        extra_pos_ = (extra_pos_ + 1) % extra_.size();
                    }
            }
            if (!in_->capture(buf.data(), kBuffer) && out_->closed()) return;
            std::this_thread::sleep_for(pause_);
        }
    }

    std::shared_ptr<FakeStreamCore> out_;
    std::shared_ptr<FakeStreamCore> in_;
    std::chrono::microseconds pause_;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::vector<float> extra_;
    size_t extra_pos_ = 0;
    std::thread thread_;
};

class ModemTest : public FakeSound {
  protected:
    void SetUp() override {
        FakeSound::SetUp();
        registry = std::make_shared<ModemRegistry>();
        deps = std::make_shared<ModemDeps>(system_modem_deps());
        deps->data_folder = [this]() -> Result<std::filesystem::path> { return folder; };
        deps->min_keying_limit = std::chrono::milliseconds(2000);
        registry->deps = deps;
        events = modem_events(sink);
    }
    void TearDown() override {
        loops.clear();
        for (auto& [id, _] : snapshot())
            stop_modem(*registry, id);
        // Modems whose links ended by themselves still report their end.
        loops.clear();
        registry.reset();
        FakeSound::TearDown();
    }

    std::vector<std::pair<uint32_t, std::shared_ptr<Modem>>> snapshot() {
        return registry->modems.snapshot();
    }

    Result<ordered_json> start(StartOptions options = {}) {
        return start_modem(registry, options, registry->modems.generation(), events);
    }

    // Starts a modem and loops its output back into its input.
    uint32_t start_looped(StartOptions options = {}) {
        const size_t first = streams_built;
        auto r = start(options);
        EXPECT_TRUE(r) << r.error();
        if (!r) return 0;
        streams_built += 2;
        auto out = fake->stream(first);
        auto in = fake->stream(first + 1);
        EXPECT_TRUE(out && in);
        loops.push_back(std::make_unique<LoopBack>(out, in));
        return (*r)["id"].get<uint32_t>();
    }

    // A looped modem whose input hears a steady carrier of flags, once it
    // reports the channel busy.
    uint32_t start_on_busy_channel() {
        const uint32_t id = start_looped();
        EXPECT_TRUE(hear_carrier(id));
        return id;
    }

    // The last looped modem's input hears a steady carrier of flags from now
    // on: true once modem `id` reports the channel busy.
    bool hear_carrier(uint32_t id) {
        afsk::KissParams long_head;
        long_head.txdelay = 255;
        loops.back()->set_extra(
            afsk::build_burst({ui_frame("carrier")}, long_head, afsk::vhf1200(), 0, 48000, 0.5));
        return test::eventually([&] { return modem_stats(*registry, id)["channelBusy"] == true; },
                                std::chrono::seconds(30));
    }

    std::shared_ptr<PacketModem> modem(uint32_t id) {
        auto m = find_packet_modem(*registry, id);
        EXPECT_TRUE(m);
        return m ? *m : nullptr;
    }

    static std::vector<uint8_t> kiss_data(const std::vector<uint8_t>& frame) {
        std::vector<uint8_t> out{0xC0, 0x00};
        for (uint8_t b : frame) {
            if (b == 0xC0) {
                out.push_back(0xDB);
                out.push_back(0xDC);
            } else if (b == 0xDB) {
                out.push_back(0xDB);
                out.push_back(0xDD);
            } else {
                out.push_back(b);
            }
        }
        out.push_back(0xC0);
        return out;
    }

    std::vector<std::string> notes() {
        std::vector<std::string> out;
        for (const auto& e : sink.named("modem-note"))
            out.push_back(e.payload["text"].get<std::string>());
        return out;
    }

    test::TempDir tmp;
    std::filesystem::path folder = tmp.path();
    std::shared_ptr<ModemRegistry> registry;
    std::shared_ptr<ModemDeps> deps;
    RecordingEventSink sink;
    ModemEvents events;
    size_t streams_built = 0;
    std::vector<std::unique_ptr<LoopBack>> loops;
};

}  // namespace corvane::testing
