#pragma once
// One long-lived named thread and its owner: the owner starts it, asks it to
// stop through its stop token, can wait (bounded) for its end, and joins it
// in its stop or at the latest when the owner goes. Where that wait is
// bounded (a modem stop waits 3 s for a sound server), or where the thread
// itself lets go of its owner (its body held the owner's last share), the
// thread goes to the finisher: the one place that joins such threads, each
// once its body has returned, and that quit waits for (finish_late_joins).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <corvane/result.hpp>
#include "core/thread_util.hpp"

namespace corvane {

namespace detail {

// Given by the thread once its body (and all it captured) is gone.
class WorkerEnd {
  public:
    explicit WorkerEnd(std::string name) : name(std::move(name)) {}
    const std::string name;  // the thread's, for quit's note on what it left

    void mark();
    bool done() const;
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    void set_handed_over(bool handed) { handed_over_.store(handed); }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> done_{false};
    std::atomic<bool> handed_over_{false};
};

void hand_to_finisher(std::jthread thread, std::shared_ptr<WorkerEnd> end);

// A fresh stop source, made out of line: g++ 12 takes one made inline in a
// local worker for a read of uninitialised memory.
std::stop_source new_stop_source();

}  // namespace detail

class Worker {
  public:
    using Clock = std::chrono::steady_clock;

    Worker() = default;
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&& other) noexcept {
        if (this != &other) {
            stop();
            stop_ = std::move(other.stop_);
            end_ = std::move(other.end_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { stop(); }

    // Runs `body` (given the worker's stop token when it takes one) on a new
    // thread with that name, cut to 15 bytes (none: the starting thread's).
    // A stop asked for before the start is seen by the body at once. Once
    // per worker. A failure to start gives the system's text; what the body
    // throws is written to standard error and ends only its thread.
    template <class Body>
    Result<void> start(std::string name, Body body) {
        auto end = std::make_shared<detail::WorkerEnd>(name);
        if (!stop_.stop_possible()) stop_ = detail::new_stop_source();  // moved from
        // Set before the thread runs, so that whatever it reaches sees its end.
        end_ = end;
        try {
            thread_ = std::jthread([name = std::move(name), body = std::move(body), end,
                                    stop = stop_.get_token()]() mutable {
                if (!name.empty()) set_current_thread_name(name);
                {
                    Body own = std::move(body);  // gone before the end is given
                    try {
                        if constexpr (std::is_invocable_v<Body&, std::stop_token>)
                            own(std::move(stop));
                        else
                            own();
                    } catch (...) {
                        note_caught("the thread ended on an exception");
                    }
                }
                end->mark();
            });
        } catch (const std::system_error& e) {
            end_.reset();
            return fail(os_error_text(e.code().value()));
        }
        return ok();
    }

    bool running() const { return thread_.joinable(); }
    void request_stop() { stop_.request_stop(); }
    bool stop_requested() const { return stop_.stop_requested(); }

    // True once the body has returned and let go of what it held (or the
    // thread never started).
    bool ended() const { return !end_ || end_->done(); }

    // Waits until the body has returned or the deadline passed; true when it returned.
    bool wait_ended(Clock::time_point deadline) const {
        return !end_ || !thread_.joinable() || end_->wait_until(deadline);
    }

    // Waits until `deadline` for the body to return and joins the thread;
    // past the deadline, or on the thread itself, it goes to the finisher.
    // True when it was joined here.
    bool join_until(Clock::time_point deadline) {
        if (!thread_.joinable()) return true;
        if (thread_.get_id() != std::this_thread::get_id() && end_->wait_until(deadline)) {
            thread_.join();
            return true;
        }
        end_->set_handed_over(true);
        detail::hand_to_finisher(std::move(thread_), std::move(end_));
        return false;
    }

    // Stops the thread and waits for it as long as it takes (from the thread
    // itself, which is ending: hands it to the finisher).
    void stop() {
        stop_.request_stop();
        join_until(Clock::time_point::max());
    }

  private:
    std::stop_source stop_ = detail::new_stop_source();
    std::shared_ptr<detail::WorkerEnd> end_;
    std::jthread thread_;  // last: joined before the rest goes
};

// Joins the threads handed to the finisher as they end, until `deadline`
// (none: however long they take). What still runs then is let go of, not
// joined, and its thread names are the answer: quit calls it once, after the
// runtime has stopped, and does not wait for a sound server that hangs.
std::vector<std::string> finish_late_joins(
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace corvane
