#pragma once
// Threads that their owner let go without waiting: each ends by itself soon
// (its channel was closed), and the owner joins them at its next stop or when
// it goes, so no thread object is ever destroyed joinable.

#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class RetiredThreads {
  public:
    RetiredThreads() = default;
    RetiredThreads(const RetiredThreads&) = delete;
    RetiredThreads& operator=(const RetiredThreads&) = delete;
    ~RetiredThreads() {
        join_all();
        // Only a thread that let its own owner go is left: it is ending now.
        for (auto& t : threads_)
            t.detach();
    }

    void add(std::thread t) {
        if (!t.joinable()) return;
        std::lock_guard lock(mu_);
        threads_.push_back(std::move(t));
    }

    // Joins every retired thread except the calling one, which is kept for later.
    void join_all() {
        std::vector<std::thread> list;
        {
            std::lock_guard lock(mu_);
            list.swap(threads_);
        }
        std::vector<std::thread> keep;
        for (auto& t : list) {
            if (t.get_id() == std::this_thread::get_id())
                keep.push_back(std::move(t));
            else
                t.join();
        }
        if (keep.empty()) return;
        std::lock_guard lock(mu_);
        for (auto& t : keep)
            threads_.push_back(std::move(t));
    }

    size_t size() const {
        std::lock_guard lock(mu_);
        return threads_.size();
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::thread> threads_;
};

}  // namespace corvane
