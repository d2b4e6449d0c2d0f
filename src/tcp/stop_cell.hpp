#pragma once
// A listener's stop cell: a watched boolean with one sending side. Watchers
// wake when the value is set and also when the sending side is let go, so an
// accept task never outlives a listener entry that was dropped unsignalled.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane {

class StopCell {
  public:
    bool value() const {
        std::lock_guard lock(mu_);
        return value_;
    }

    // Sets the value to true and wakes every watcher.
    void set() { wake(true); }

    // The sending side is gone: wakes every watcher, the value stays.
    void let_go() { wake(false); }

    // Calls `wake` once at the first set or let-go (at once when one already happened).
    void watch(std::function<void()> fn) {
        {
            std::lock_guard lock(mu_);
            if (!woken_) {
                watchers_.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

  private:
    void wake(bool set_value) {
        std::vector<std::function<void()>> watchers;
        {
            std::lock_guard lock(mu_);
            if (set_value) value_ = true;
            woken_ = true;
            watchers.swap(watchers_);
        }
        for (auto& fn : watchers)
            fn();
    }

    mutable std::mutex mu_;
    bool value_ = false;
    bool woken_ = false;
    std::vector<std::function<void()>> watchers_;
};

// The sending side; letting go of it wakes the watchers.
class StopCellSender {
  public:
    StopCellSender() : cell_(std::make_shared<StopCell>()) {}
    StopCellSender(StopCellSender&&) noexcept = default;
    StopCellSender& operator=(StopCellSender&& o) noexcept {
        if (this != &o) {
            release();
            cell_ = std::move(o.cell_);
        }
        return *this;
    }
    StopCellSender(const StopCellSender&) = delete;
    StopCellSender& operator=(const StopCellSender&) = delete;
    ~StopCellSender() { release(); }

    void set() const {
        if (cell_) cell_->set();
    }
    std::shared_ptr<StopCell> watcher() const { return cell_; }

  private:
    void release() {
        if (cell_) cell_->let_go();
        cell_.reset();
    }
    std::shared_ptr<StopCell> cell_;
};

}  // namespace corvane
