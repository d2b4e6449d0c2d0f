#pragma once
// Keeps download progress events to one per interval (250 ms), besides the
// first and the last, which the caller sends unconditionally. The caller
// passes the instants, so the throttle never reads a clock itself.

#include <chrono>
#include <optional>

namespace corvane {

class ProgressThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{250};

    ProgressThrottle() = default;
    explicit ProgressThrottle(Clock::duration interval) : interval_(interval) {}

    // Notes an event sent at `now` whatever the interval (the first and the last).
    void sent(Clock::time_point now) { last_ = now; }

    // True, noting `now`, when no event was noted yet or the interval has
    // passed since the last one; false otherwise.
    bool due(Clock::time_point now) {
        if (last_ && now - *last_ < interval_) return false;
        last_ = now;
        return true;
    }

  private:
    Clock::duration interval_ = kInterval;
    std::optional<Clock::time_point> last_;
};

}  // namespace corvane
