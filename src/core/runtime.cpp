#include "core/runtime.hpp"

#include <fmt/format.h>

#include <chrono>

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

Runtime::Runtime(unsigned workers) {
    if (workers == 0) workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    work_.emplace(asio::make_work_guard(io_));
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] {
            set_current_thread_name("runtime-worker");
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                    // A handler must not throw; keep the worker alive if one did.
                    note_caught("a task failed");
                }
            }
        });
    }
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    std::call_once(shutdown_once_, [this] {
        work_.reset();
        io_.stop();
        for (auto& t : workers_)
            if (t.joinable()) t.join();
        pool_.shutdown();
    });
}

Error Runtime::did_not_finish(const std::string& label, const std::string& why) {
    return fail(fmt::format("{} did not finish: {}", label, why));
}

}  // namespace corvane
