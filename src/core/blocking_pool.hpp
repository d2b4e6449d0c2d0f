#pragma once
// A growing pool of threads for work that blocks (files, devices): a job
// never waits behind another blocking job while the pool can grow.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class BlockingPool {
  public:
    explicit BlockingPool(size_t max_threads = 64);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`; `cancelled` runs instead when the pool shuts down before it started.
    void submit(std::function<void()> job, std::function<void()> cancelled);

    // Stops taking work, cancels what has not started and joins every thread.
    void shutdown();

  private:
    void worker();
    struct Job {
        std::function<void()> run;
        std::function<void()> cancelled;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    size_t max_threads_;
    bool stopping_ = false;
};

}  // namespace corvane
