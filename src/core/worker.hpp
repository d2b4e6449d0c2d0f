#pragma once
// A named thread that its owner stops and joins in its own stop. Where that
// wait is bounded (a modem stop waits 3 s for a sound server), or where the
// thread itself lets go of its owner, the thread goes to the finisher: the
// one place that joins such threads, each once its body has returned, and
// that quit waits for (finish_late_joins).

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

#include <corvane/result.hpp>
#include "core/thread_util.hpp"

namespace corvane {

namespace detail {

// Given by the thread once its body (and all it captured) is gone.
class WorkerEnd {
  public:
    void mark();
    bool done() const;
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    void set_handed_over() { handed_over_.store(true); }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> done_{false};
    std::atomic<bool> handed_over_{false};
};

void hand_to_finisher(std::jthread thread, std::shared_ptr<WorkerEnd> end);

}  // namespace detail

class Worker {
  public:
    using Clock = std::chrono::steady_clock;

    Worker() = default;
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&& other) noexcept {
        if (this != &other) {
            finish();
            thread_ = std::move(other.thread_);
            end_ = std::move(other.end_);
        }
        return *this;
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { finish(); }

    // Runs `body` (given the thread's stop token when it takes one) on a new
    // thread with that name, cut to 15 bytes (none: the starting thread's). A failure to start
    // gives the system's text; what the body throws is written to standard error and ends only its
    // thread.
    template <class Body>
    static Result<Worker> start(std::string name, Body body) {
        Worker w;
        w.end_ = std::make_shared<detail::WorkerEnd>();
        try {
            w.thread_ = std::jthread([name = std::move(name), body = std::move(body),
                                      end = w.end_](std::stop_token stop) mutable {
                if (!name.empty()) set_current_thread_name(name);
                {
                    Body own = std::move(body);  // gone before the end is given
                    try {
                        if constexpr (std::is_invocable_v<Body&, std::stop_token>)
                            own(std::move(stop));
                        else
                            own();
                    } catch (...) {
                        note_caught("the thread's body");
                    }
                }
                end->mark();
            });
        } catch (const std::system_error& e) {
            return fail(os_error_text(e.code().value()));
        }
        return w;
    }

    bool running() const { return thread_.joinable(); }
    void request_stop() { thread_.request_stop(); }
    bool stop_requested() const { return thread_.get_stop_token().stop_requested(); }
    std::stop_source stop_source() { return thread_.get_stop_source(); }
    bool on_own_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

    // Waits until `deadline` for the body to return and joins the thread;
    // past the deadline, or on the thread itself, it goes to the finisher.
    // True when it was joined here.
    bool join_until(Clock::time_point deadline) {
        if (!thread_.joinable()) return true;
        if (!on_own_thread() && end_->wait_until(deadline)) {
            thread_.join();
            return true;
        }
        end_->set_handed_over();
        detail::hand_to_finisher(std::move(thread_), std::move(end_));
        return false;
    }

    // Stops the thread and waits for it as long as it takes (from the thread
    // itself: hands it to the finisher).
    void finish() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        join_until(Clock::time_point::max());
    }

  private:
    std::jthread thread_;
    std::shared_ptr<detail::WorkerEnd> end_;
};

// Joins every thread handed to the finisher, however long they take; quit
// calls it once the areas have stopped.
void finish_late_joins();

}  // namespace corvane
