#include "core/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace corvane {

namespace detail {

namespace {

struct Finisher {
    std::mutex mu;
    std::condition_variable_any wake;
    std::condition_variable joined;  // a join done: finish_late_joins looks again
    std::vector<std::pair<std::jthread, std::shared_ptr<WorkerEnd>>> handed;
    size_t joining = 0;   // taken out of `handed`, being joined
    std::jthread thread;  // last: at exit it joins what is left before the list goes
};

Finisher& finisher() {
    static Finisher f;
    return f;
}

using Handed = std::vector<std::pair<std::jthread, std::shared_ptr<WorkerEnd>>>;

Handed take_ended(Handed& handed) {
    Handed out;
    auto ended = std::stable_partition(handed.begin(), handed.end(),
                                       [](const auto& h) { return !h.second->done(); });
    std::move(ended, handed.end(), std::back_inserter(out));
    handed.erase(ended, handed.end());
    return out;
}

// Joins each handed thread once it has ended; asked to stop, it joins the
// rest as they end.
void run_finisher(std::stop_token stop, Finisher& f) {
    std::unique_lock lock(f.mu);
    for (;;) {
        const bool woke = f.wake.wait(lock, stop, [&] {
            return std::any_of(f.handed.begin(), f.handed.end(),
                               [](const auto& h) { return h.second->done(); });
        });
        if (!woke) break;
        Handed ended = take_ended(f.handed);
        f.joining += ended.size();
        lock.unlock();
        for (auto& [thread, _] : ended)
            thread.join();
        lock.lock();
        f.joining -= ended.size();
        f.joined.notify_all();
    }
    Handed rest;
    rest.swap(f.handed);
    lock.unlock();
    for (auto& [thread, _] : rest)
        thread.join();
}

}  // namespace

void WorkerEnd::mark() {
    {
        std::lock_guard lock(mu_);
        done_.store(true);
    }
    cv_.notify_all();
    if (handed_over_.load()) {
        Finisher& f = finisher();
        { std::lock_guard lock(f.mu); }
        f.wake.notify_all();
    }
}

bool WorkerEnd::done() const {
    return done_.load();
}

bool WorkerEnd::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock, [&] { return done_.load(); });
        return true;
    }
    return cv_.wait_until(lock, deadline, [&] { return done_.load(); });
}

void hand_to_finisher(std::jthread thread, std::shared_ptr<WorkerEnd> end) {
    Finisher& f = finisher();
    std::lock_guard lock(f.mu);
    f.handed.emplace_back(std::move(thread), std::move(end));
    if (!f.thread.joinable()) {
        // Without a thread it waits in the list for the next start or finish_late_joins.
        try {
            f.thread = std::jthread([&f](std::stop_token stop) {
                set_current_thread_name("finisher");
                run_finisher(std::move(stop), f);
            });
        } catch (const std::system_error& e) {
            fmt::print(stderr, "finisher: could not start: {}\n", e.what());
        }
    }
    f.wake.notify_all();
}

std::stop_source new_stop_source() {
    return std::stop_source();
}

}  // namespace detail

std::vector<std::string> finish_late_joins(std::chrono::steady_clock::time_point deadline) {
    constexpr auto kNoBound = std::chrono::steady_clock::time_point::max();
    auto& f = detail::finisher();
    std::jthread thread;
    detail::Handed left;
    {
        std::unique_lock lock(f.mu);
        if (f.thread.joinable()) {
            auto settled = [&] { return f.handed.empty() && f.joining == 0; };
            if (deadline == kNoBound)
                f.joined.wait(lock, settled);
            else
                f.joined.wait_until(lock, deadline, settled);
        }
        // Taken out, the finisher's thread has nothing left to join as it stops.
        left.swap(f.handed);
        thread = std::move(f.thread);
    }
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
    std::vector<std::string> still_running;
    for (auto& [t, end] : left) {
        if (end->wait_until(deadline)) {
            t.join();
            continue;
        }
        // Its end no longer wakes a finisher that may be gone by then.
        end->set_handed_over(false);
        still_running.push_back(end->name.empty() ? std::string("a thread") : end->name);
        t.detach();
    }
    return still_running;
}

}  // namespace corvane
