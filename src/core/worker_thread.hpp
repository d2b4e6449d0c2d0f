#pragma once
// One long-lived thread and its owner: the owner starts it, asks it to stop
// through its stop token, can wait (bounded) for its end, and joins it in
// stop() or at the latest when the owner goes. The one case where the owner
// goes on the thread itself (the thread dropped its owner's last share) leaves
// the thread to finish alone: its body then must own, shared, all it touches.

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <corvane/result.hpp>
#include "core/stop_signal.hpp"
#include "core/thread_util.hpp"

namespace corvane {

class WorkerThread {
  public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread() { stop(); }

    // Runs `body(stop_token)` on a thread with that name (cut to 15 bytes).
    // A stop asked for before the start is seen by the body at once. Once only.
    template <class Body>
    Result<void> start(std::string name, Body body) {
        auto started = start_thread(
            std::move(name),
            [body = std::move(body), stop = stop_.get_token(), ended = ended_]() mutable {
                struct Ended {
                    StopSignal& signal;
                    ~Ended() { signal.stop(); }
                } mark{ended};
                body(stop);
            });
        if (!started) {
            ended_.stop();
            return std::move(started).take_error();
        }
        thread_ = std::move(started).value();
        return ok();
    }

    void request_stop() { stop_.request_stop(); }
    bool stop_requested() const { return stop_.stop_requested(); }

    // True once the body has returned (or the thread never started).
    bool ended() const { return ended_.stopped() || !thread_.joinable(); }

    // Waits until the body has returned or the deadline passed; true when it returned.
    bool wait_ended(std::chrono::steady_clock::time_point deadline) const {
        if (!thread_.joinable()) return true;
        const auto now = std::chrono::steady_clock::now();
        return ended_.wait_for(deadline > now ? deadline - now
                                              : std::chrono::steady_clock::duration::zero());
    }

    // Asks the thread to stop and joins it; on the thread itself, lets it
    // finish alone. One caller at a time (the owner).
    void stop() {
        request_stop();
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

  private:
    std::stop_source stop_;
    StopSignal ended_;
    std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace corvane
