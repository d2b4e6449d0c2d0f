#pragma once
// A note for the user when the keyring keeps start-up waiting: its unlock or
// "choose a password" prompt may be up, and no window shows until it is
// answered.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/worker.hpp"

namespace corvane {

// Calls `print` once `after` has passed, unless destroyed before.
class KeyringWaitNote {
  public:
    KeyringWaitNote(std::chrono::milliseconds after, std::function<void()> print) {
        // Without a thread there is no note; the wait itself goes on.
        (void)waiter_.start("keyring-note",
                            [after, print = std::move(print)](std::stop_token stop) {
                                std::mutex mu;
                                std::condition_variable_any cv;
                                std::unique_lock lock(mu);
                                cv.wait_for(lock, stop, after, [] { return false; });
                                if (!stop.stop_requested()) print();
                            });
    }
    KeyringWaitNote(const KeyringWaitNote&) = delete;
    KeyringWaitNote& operator=(const KeyringWaitNote&) = delete;

  private:
    Worker waiter_;  // its stop wakes the wait and joins
};

}  // namespace corvane
