#pragma once
// Shared by the sound tests: a fake backend installed for one test, thread
// counting, and driving a fake output stream.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/worker.hpp"
#include "eventually.hpp"
#include "sound/fake_backend.hpp"
#include "sound/sound_link.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

inline size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Threads end a moment after their work, and what was handed to the
// finisher ends once it is joined: wait for the count to settle.
inline bool threads_back_to(size_t baseline, std::chrono::milliseconds timeout = 30s) {
    return test::eventually(
        [&] {
            finish_late_joins();
            return thread_count() <= baseline;
        },
        timeout);
}

inline FakeEndpoint endpoint(std::string id, std::string name, Flow flow) {
    FakeEndpoint e;
    e.id = std::move(id);
    e.description = std::move(name);
    e.flow = flow;
    return e;
}

class FakeSound : public ::testing::Test {
  protected:
    void SetUp() override {
        baseline = thread_count();
        fake = std::make_shared<FakeBackend>();
        fake->set_endpoints({endpoint("mic", "Microphone", Flow::Capture),
                             endpoint("spk", "Speakers", Flow::Render)});
        fake->set_default(Flow::Capture, "mic");
        fake->set_default(Flow::Render, "spk");
        use_sound_backend(fake);
    }
    void TearDown() override {
        EXPECT_TRUE(threads_back_to(baseline))
            << thread_count() << " threads, " << baseline << " before";
        use_sound_backend(nullptr);
    }

    // One F32 mono output buffer of `samples`, played at once with `latency`.
    std::vector<float> render(FakeStreamCore& s, size_t samples,
                              std::chrono::nanoseconds latency = 0ns) {
        std::vector<float> out(samples);
        auto now = MonoClock::now();
        s.render(out.data(), samples, OutputTimes{now, now + latency});
        return out;
    }

    size_t baseline = 0;
    std::shared_ptr<FakeBackend> fake;
};

}  // namespace corvane::testing
