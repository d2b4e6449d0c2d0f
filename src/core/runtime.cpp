/*
 * Runtime owns an asio io_context served by worker threads and a BlockingPool for blocking jobs.
 * The work guard keeps run() from returning while no tasks are queued. shutdown runs once: it
 * drops the guard, stops the context, joins the workers, and then shuts the pool down, returning
 * what the pool reports as left.
 */
#include "core/runtime.hpp"

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/thread_util.hpp"

namespace corvane {

struct Runtime::Parts {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
    BlockingPool pool;
    std::once_flag shutdown_once;
};

Runtime::Runtime(unsigned workers) : parts_(std::make_unique<Parts>()) {
    // Zero means automatic: the hardware count clamped to 2..8. A report of 0 cores gives 2, and
    // 16 cores gives 8.
    if (workers == 0) workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    parts_->work.emplace(asio::make_work_guard(parts_->io));
    for (unsigned i = 0; i < workers; ++i) {
        parts_->workers.emplace_back([this] {
            set_current_thread_name("runtime-worker");
            for (;;) {
                try {
                    // run returns normally only after stop, while a throwing handler escapes it,
                    // so the loop resumes running.
                    parts_->io.run();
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

asio::io_context& Runtime::io() {
    return parts_->io;
}

void Runtime::spawn(std::function<void()> fn) {
    asio::post(parts_->io, std::move(fn));
}

void Runtime::submit_blocking(std::function<void()> job, std::function<void()> cancelled,
                              std::string label) {
    parts_->pool.submit(std::move(job), std::move(cancelled), std::move(label));
}

std::vector<std::string> Runtime::shutdown(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::string> left;
    // A later call, such as the destructor's after an explicit shutdown, does nothing and returns
    // an empty list.
    std::call_once(parts_->shutdown_once, [&] {
        parts_->work.reset();
        // stop makes run return even with handlers still queued, and those handlers do not run.
        parts_->io.stop();
        for (auto& t : parts_->workers)
            if (t.joinable()) t.join();
        left = parts_->pool.shutdown(deadline);
    });
    return left;
}

Error Runtime::did_not_finish(const std::string& label, const std::string& why) {
    return fail(fmt::format("{} did not finish: {}", label, why));
}

}  // namespace corvane
