#pragma once
// A one-shot stop signal: any thread gives it once, any thread can wait on it
// or ask to be called when it is given. Copies share the same signal.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane {

class StopSignal {
  public:
    StopSignal() : s_(std::make_shared<State>()) {}

    // Gives the signal; only the first call runs the callbacks. True when this call gave it.
    bool stop() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(s_->mu);
            if (s_->stopped) return false;
            s_->stopped = true;
            callbacks.swap(s_->callbacks);
        }
        s_->cv.notify_all();
        for (auto& cb : callbacks)
            cb();
        return true;
    }

    bool stopped() const {
        std::lock_guard lock(s_->mu);
        return s_->stopped;
    }

    // True when the signal was given before the time-out.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(s_->mu);
        return s_->cv.wait_for(lock, timeout, [&] { return s_->stopped; });
    }

    void wait() const {
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return s_->stopped; });
    }

    // Runs `fn` once when the signal is given (at once, on this thread, if it was).
    void on_stop(std::function<void()> fn) {
        {
            std::lock_guard lock(s_->mu);
            if (!s_->stopped) {
                s_->callbacks.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

  private:
    struct State {
        mutable std::mutex mu;
        std::condition_variable cv;
        bool stopped = false;
        std::vector<std::function<void()>> callbacks;
    };
    std::shared_ptr<State> s_;
};

}  // namespace corvane
