#pragma once
// The modem benchmarks' sound: a fake backend with a microphone and speakers,
// both the defaults, installed for the whole process.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sound/fake_backend.hpp"

namespace corvane {

inline std::shared_ptr<FakeBackend> use_fake_sound() {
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
    return fake;
}

// Takes sound from a fake output as a sound server does: up to `ahead` of
// what is heard, at most `per_turn` samples every 20 ms, each buffer heard
// once those before it are; from start() until stop_taking().
class ServerLikeOutput {
  public:
    ServerLikeOutput(std::shared_ptr<FakeStreamCore> out, std::chrono::seconds ahead,
                     size_t per_turn, uint32_t rate = 48000)
        : out_(std::move(out)), ahead_(ahead), per_turn_(per_turn), rate_(rate) {}
    ~ServerLikeOutput() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop_taking() { taking_.store(false); }

  private:
    void run() {
        using namespace std::chrono_literals;
        auto heard_until = MonoClock::now();
        std::vector<float> buf;
        while (!done_.load()) {
            const auto now = MonoClock::now();
            heard_until = std::max(heard_until, now);
            const auto ahead = heard_until - now;
            const size_t room =
                ahead >= ahead_
                    ? 0
                    : static_cast<size_t>(std::chrono::duration<double>(ahead_ - ahead).count() *
                                          rate_);
            const size_t n = std::min(room, per_turn_);
            if (n > 0 && taking_.load()) {
                buf.assign(n, 0.0f);
                if (!out_->render(buf.data(), n, OutputTimes{now, heard_until})) return;
                heard_until += std::chrono::duration_cast<MonoClock::duration>(
                    std::chrono::duration<double>(static_cast<double>(n) / rate_));
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::shared_ptr<FakeStreamCore> out_;
    const std::chrono::seconds ahead_;
    const size_t per_turn_;
    const uint32_t rate_;
    std::atomic<bool> done_{false};
    std::atomic<bool> taking_{true};
    std::thread thread_;
};

}  // namespace corvane
