#pragma once
// The threads an object starts: each one is joined by the group, never left
// running past its owner. Finished threads are joined at the next start;
// join_all waits for the rest (the owner stops them first).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

class ThreadGroup {
  public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join_all(); }

    // Runs `body` (movable, called once) on a new thread with that name, cut
    // to 15 bytes. A failure to start it gives the system's text.
    template <class Body>
    Result<void> start(std::string name, Body body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::vector<std::thread> finished;
        Result<void> started = ok();
        {
            std::lock_guard lock(mu_);
            reap_locked(finished);
            try {
                threads_.push_back(
                    {std::thread([name = std::move(name), body = std::move(body), done]() mutable {
                         run_body(name, body);
                         done->store(true);
                     }),
                     done});
            } catch (const std::system_error& e) {
                started = start_failure(e);
            }
        }
        for (auto& t : finished)
            t.join();
        return started;
    }

    // Waits for every thread of the group. A thread that drops the group's
    // owner from inside itself is not waited for by itself: it is ending.
    void join_all();

    // Threads started and not yet joined.
    size_t running() const;

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_locked(std::vector<std::thread>& finished);
    static Error start_failure(const std::system_error& e);

    template <class Body>
    static void run_body(const std::string& name, Body& body) {
        name_this_thread(name);
        try {
            body();
        } catch (...) {
            // A thread's failure never ends the process.
        }
    }
    static void name_this_thread(const std::string& name);

    mutable std::mutex mu_;
    std::vector<Entry> threads_;
};

}  // namespace corvane
