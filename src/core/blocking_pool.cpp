#include "core/blocking_pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "core/thread_util.hpp"

namespace corvane {

struct BlockingPool::Shared {
    struct Job {
        std::function<void()> run;
        std::function<void()> cancelled;
        std::string label;
    };
    std::mutex mu;
    std::condition_variable work;   // a job queued, or the stop
    std::condition_variable ended;  // a thread left its loop
    std::deque<Job> jobs;
    size_t idle = 0;
    size_t busy = 0;          // threads running a job
    bool overlapped = false;  // two ran at once since the pool was last idle
    bool stopping = false;
};

// One thread's part, under Shared::mu.
struct BlockingPool::ThreadState {
    std::string running;  // the label of the job it runs
    bool ended = false;
};

void BlockingPool::run_worker(const std::shared_ptr<Shared>& s,
                              const std::shared_ptr<ThreadState>& self) {
    set_current_thread_name("blocking");
    std::unique_lock lock(s->mu);
    for (;;) {
        ++s->idle;
        s->work.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
        --s->idle;
        if (s->jobs.empty()) break;  // stopping
        Shared::Job job = std::move(s->jobs.front());
        s->jobs.pop_front();
        self->running = job.label;
        if (++s->busy > 1) s->overlapped = true;
        lock.unlock();
        try {
            job.run();
        } catch (...) {
            note_caught("a blocking job failed");
        }
        job = {};
        lock.lock();
        self->running.clear();
        // A burst of overlapped work (starts and stops of modems and
        // listeners) leaves what it freed in malloc's arenas, hundreds of MB:
        // the burst's last job gives the free pages back to the system.
        // Calls one at a time leave little and cost no trim.
        if (--s->busy == 0 && s->jobs.empty() && std::exchange(s->overlapped, false)) {
            lock.unlock();
            malloc_trim(0);
            lock.lock();
        }
    }
    self->ended = true;
    s->ended.notify_all();
}

BlockingPool::BlockingPool(size_t max_threads)
    : shared_(std::make_shared<Shared>()), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
    shutdown();
}

void BlockingPool::submit(std::function<void()> job, std::function<void()> cancelled,
                          std::string label) {
    std::unique_lock lock(shared_->mu);
    if (shared_->stopping) {
        lock.unlock();
        cancelled();
        return;
    }
    shared_->jobs.push_back({std::move(job), std::move(cancelled), std::move(label)});
    // Grow while every thread is busy; blocking work must not wait behind other blocking work.
    if (shared_->idle < shared_->jobs.size() && threads_.size() < max_threads_) {
        auto state = std::make_shared<ThreadState>();
        threads_.emplace_back(std::thread([s = shared_, state] { run_worker(s, state); }), state);
    }
    lock.unlock();
    shared_->work.notify_one();
}

std::vector<std::string> BlockingPool::shutdown(Clock::time_point deadline) {
    std::deque<Shared::Job> dropped;
    std::vector<std::pair<std::thread, std::shared_ptr<ThreadState>>> threads;
    {
        std::lock_guard lock(shared_->mu);
        shared_->stopping = true;
        dropped.swap(shared_->jobs);
        threads.swap(threads_);
    }
    shared_->work.notify_all();
    for (auto& job : dropped)
        job.cancelled();
    std::vector<std::string> left;
    std::vector<bool> ended;
    {
        std::unique_lock lock(shared_->mu);
        auto all_ended = [&] {
            return std::all_of(threads.begin(), threads.end(),
                               [](const auto& t) { return t.second->ended; });
        };
        if (deadline == Clock::time_point::max())
            shared_->ended.wait(lock, all_ended);
        else
            shared_->ended.wait_until(lock, deadline, all_ended);
        for (const auto& [thread, state] : threads) {
            ended.push_back(state->ended);
            if (!state->ended)
                left.push_back(state->running.empty() ? "blocking"
                                                      : "blocking (" + state->running + ")");
        }
    }
    for (size_t i = 0; i < threads.size(); ++i) {
        if (ended[i])
            threads[i].first.join();
        else
            threads[i].first.detach();
    }
    return left;
}

}  // namespace corvane
