#pragma once
// A note for the user when the keyring keeps start-up waiting: its unlock or
// "choose a password" prompt may be up, and no window shows until it is
// answered.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane {

// Calls `print` once `after` has passed, unless destroyed before.
class KeyringWaitNote {
  public:
    KeyringWaitNote(std::chrono::milliseconds after, std::function<void()> print)
        : thread_([this, after, print = std::move(print)] {
              std::unique_lock lock(mu_);
              if (!cv_.wait_for(lock, after, [this] { return done_; })) print();
          }) {}
    ~KeyringWaitNote() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    KeyringWaitNote(const KeyringWaitNote&) = delete;
    KeyringWaitNote& operator=(const KeyringWaitNote&) = delete;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace corvane
