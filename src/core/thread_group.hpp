#pragma once
// The threads an object starts: each one is joined by the group, never left
// running past its owner. Finished threads are joined at the next start;
// join_all waits for the rest (the owner stops them first), join waits for one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <corvane/result.hpp>
#include "core/thread_util.hpp"

namespace corvane {

class ThreadGroup {
  public:
    // A thread's number in its group; 0 is never given.
    using Id = uint64_t;

    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join_all(); }

    // Runs `body` (movable, called once) on a new thread with that name, cut
    // to 15 bytes (an empty name keeps the starting thread's). A failure to
    // start it gives the system's text.
    template <class Body>
    Result<Id> start(std::string name, Body body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::vector<std::thread> finished;
        Result<Id> started = Id{0};
        {
            std::lock_guard lock(mu_);
            reap_locked(finished);
            try {
                const Id id = next_id_++;
                threads_.push_back(
                    {std::thread([name = std::move(name), body = std::move(body), done]() mutable {
                         run_body(name, body);
                         done->store(true);
                     }),
                     done, id});
                started = id;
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

    // Waits for that one thread if it is still in the group; the owner
    // stopped it first. Called from that thread itself, it leaves it there.
    void join(Id id);

    // Threads started and not yet joined.
    size_t running() const;

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        Id id = 0;
    };
    void reap_locked(std::vector<std::thread>& finished);
    static Error start_failure(const std::system_error& e);

    template <class Body>
    static void run_body(const std::string& name, Body& body) {
        if (!name.empty()) name_this_thread(name);
        try {
            body();
        } catch (...) {
            // A thread's failure never ends the process, and never goes unseen.
            note_caught("the thread ended on an exception");
        }
    }
    static void name_this_thread(const std::string& name);

    mutable std::mutex mu_;
    std::vector<Entry> threads_;
    Id next_id_ = 1;
};

}  // namespace corvane
