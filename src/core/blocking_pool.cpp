#include "core/blocking_pool.hpp"

#include "core/thread_util.hpp"

namespace corvane {

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
    shutdown();
}

void BlockingPool::submit(std::function<void()> job, std::function<void()> cancelled) {
    std::unique_lock lock(mu_);
    if (stopping_) {
        lock.unlock();
        cancelled();
        return;
    }
    jobs_.push_back({std::move(job), std::move(cancelled)});
    // Grow while every thread is busy; blocking work must not wait behind other blocking work.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_)
        threads_.emplace_back([this] { worker(); });
    lock.unlock();
    cv_.notify_one();
}

void BlockingPool::worker() {
    set_current_thread_name("blocking");
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // stopping
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job.run();
        job = {};
        lock.lock();
    }
}

void BlockingPool::shutdown() {
    std::deque<Job> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        dropped.swap(jobs_);
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& job : dropped)
        job.cancelled();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

}  // namespace corvane
