#pragma once
// A watched value: one side sets it, others read it or wait until it
// satisfies a condition. Copies share the same value.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvane {

template <class T>
class Watch {
  public:
    explicit Watch(T initial = T{}) : s_(std::make_shared<State>(std::move(initial))) {}

    void set(T value) {
        {
            std::lock_guard lock(s_->mu);
            s_->value = std::move(value);
            ++s_->version;
        }
        s_->cv.notify_all();
    }

    T get() const {
        std::lock_guard lock(s_->mu);
        return s_->value;
    }

    // How many times it was set; a reader compares it to see a change it missed.
    uint64_t version() const {
        std::lock_guard lock(s_->mu);
        return s_->version;
    }

    // Waits until pred(value) holds or the time-out passes; gives the last value seen.
    template <class Pred, class Rep, class Period>
    T wait_until(Pred pred, std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(s_->mu);
        s_->cv.wait_for(lock, timeout, [&] { return pred(s_->value); });
        return s_->value;
    }

  private:
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        mutable std::mutex mu;
        std::condition_variable cv;
        T value;
        uint64_t version = 0;
    };
    std::shared_ptr<State> s_;
};

using WatchedFlag = Watch<bool>;

}  // namespace corvane
