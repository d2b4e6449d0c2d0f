#include "core/reaper.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/thread_util.hpp"

namespace corvane {

namespace {

struct Reaper {
    std::mutex mu;
    std::condition_variable_any wake;
    std::deque<std::function<void()>> queue;
    std::jthread thread;  // last: at exit it finishes the queue before the queue goes
};

Reaper& reaper() {
    static Reaper r;
    return r;
}

void run_work(std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        // One failed drop leaves the others to run.
        note_caught("a drop failed");
    }
}

// Asked to stop, it still lets go of everything queued before it returns.
void run_reaper(std::stop_token stop, Reaper& r) {
    std::unique_lock lock(r.mu);
    while (r.wake.wait(lock, stop, [&] { return !r.queue.empty(); })) {
        auto work = std::move(r.queue.front());
        r.queue.pop_front();
        lock.unlock();
        run_work(work);
        work = nullptr;
        lock.lock();
    }
}

}  // namespace

void reap(std::function<void()> work) {
    Reaper& r = reaper();
    std::lock_guard lock(r.mu);
    r.queue.push_back(std::move(work));
    if (!r.thread.joinable()) {
        // Without a thread it waits in the queue for the next start or join_reaper.
        auto started =
            start_thread("reaper", [&r](std::stop_token stop) { run_reaper(std::move(stop), r); });
        if (started) r.thread = std::move(started).value();
    }
    r.wake.notify_one();
}

void join_reaper() {
    Reaper& r = reaper();
    for (;;) {
        std::jthread thread;
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lock(r.mu);
            thread = std::move(r.thread);
            if (!thread.joinable()) left.swap(r.queue);
        }
        if (thread.joinable()) {
            // What it lets go of may hand on more, to a thread of its own: loop.
            thread.request_stop();
            thread.join();
        } else if (left.empty()) {
            return;
        } else {
            // The thread could not start: what waited runs here.
            for (auto& work : left)
                run_work(work);
        }
    }
}

}  // namespace corvane
