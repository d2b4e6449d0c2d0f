#pragma once
// The async runtime: an Asio io_context run by a few worker threads for the
// command tasks, sockets and timers, and a growing pool of threads for work
// that blocks (files, devices). Blocking work carries a label, so that a body
// that does not finish fails with "{label} did not finish: {why}".

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "core/thread_util.hpp"

// The io_context stays in runtime.cpp: a file that uses it includes Asio itself.
namespace asio {
class io_context;
}

namespace corvane {

class Runtime {
  public:
    explicit Runtime(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // For sockets and timers; include <asio/io_context.hpp> to use it.
    asio::io_context& io();

    // Runs `fn` as a task on a worker thread.
    void spawn(std::function<void()> fn);

    // Runs `fn` on the blocking pool, then hands its result to `done` (on the
    // pool's thread). An exception out of `fn`, or a shutdown before it ran,
    // gives "{label} did not finish: {why}".
    template <class T>
    void run_blocking(std::string label, std::function<Result<T>()> fn,
                      std::function<void(Result<T>)> done) {
        auto shared_done = std::make_shared<std::function<void(Result<T>)>>(std::move(done));
        submit_blocking(
            [label, fn = std::move(fn), shared_done] {
                std::optional<Result<T>> r;
                try {
                    r.emplace(fn());
                } catch (const std::exception& e) {
                    r.emplace(did_not_finish(label, e.what()));
                } catch (...) {
                    note_caught(label);
                    r.emplace(did_not_finish(label, "unknown failure"));
                }
                (*shared_done)(std::move(*r));
            },
            [label, shared_done] { (*shared_done)(did_not_finish(label, "task was cancelled")); },
            label);
    }

    // The same, waiting for the result on the calling thread (for task bodies
    // that need the answer before they go on).
    template <class T>
    Result<T> block_on(std::string label, std::function<Result<T>()> fn) {
        struct Slot {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<Result<T>> r;
        };
        auto slot = std::make_shared<Slot>();
        run_blocking<T>(std::move(label), std::move(fn), [slot](Result<T> r) {
            {
                std::lock_guard lock(slot->mu);
                slot->r.emplace(std::move(r));
            }
            slot->cv.notify_all();
        });
        std::unique_lock lock(slot->mu);
        slot->cv.wait(lock, [&] { return slot->r.has_value(); });
        return std::move(*slot->r);
    }

    // Stops the workers and the pool and joins their threads; safe to call
    // twice. A pool thread whose job still runs at `deadline` is let go of;
    // the answer names each such one (see BlockingPool::shutdown).
    std::vector<std::string> shutdown(std::chrono::steady_clock::time_point deadline =
                                          std::chrono::steady_clock::time_point::max());

    static Error did_not_finish(const std::string& label, const std::string& why);

  private:
    // BlockingPool::submit on the runtime's pool.
    void submit_blocking(std::function<void()> job, std::function<void()> cancelled,
                         std::string label);

    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace corvane
