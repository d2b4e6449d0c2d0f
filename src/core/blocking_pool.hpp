#pragma once
// A growing pool of threads for work that blocks (files, devices): a job
// never waits behind another blocking job while the pool can grow.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {

class BlockingPool {
  public:
    using Clock = std::chrono::steady_clock;

    explicit BlockingPool(size_t max_threads = 64);
    // Shuts down without a bound.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`; `cancelled` runs instead when the pool shuts down before
    // it started. `label` names the job in what a shutdown leaves.
    void submit(std::function<void()> job, std::function<void()> cancelled, std::string label = {});

    // Stops taking work, cancels what has not started and joins each thread
    // as its job ends, until `deadline`. A thread whose job still runs then
    // (a call into a server that hangs) is let go of, not joined; the answer
    // names each such one, "blocking (label)".
    std::vector<std::string> shutdown(Clock::time_point deadline = Clock::time_point::max());

  private:
    // What the pool shares with its threads, so that one let go of never
    // outlives what it touches.
    struct Shared;
    struct ThreadState;
    static void run_worker(const std::shared_ptr<Shared>& s,
                           const std::shared_ptr<ThreadState>& self);
    std::shared_ptr<Shared> shared_;
    std::vector<std::pair<std::thread, std::shared_ptr<ThreadState>>> threads_;  // under Shared::mu
    size_t max_threads_;
};

}  // namespace corvane
