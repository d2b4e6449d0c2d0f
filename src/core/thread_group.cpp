/*
 * ThreadGroup's out-of-line members, all sharing `threads_` under `mu_`. Each path first moves
 * entries out under the lock, then joins or detaches outside it, so a thread that ends while
 * calling back into the group cannot deadlock on `mu_`.
 */
#include "core/thread_group.hpp"

#include <system_error>

#include "core/os_error.hpp"
#include "core/thread_util.hpp"

namespace corvane {

// The caller holds `mu_` and joins the collected threads after unlocking; `done` is stored only
// after the body returns, so those joins barely wait.
void ThreadGroup::reap_locked(std::vector<std::thread>& finished) {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            finished.push_back(std::move(it->thread));
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

Error ThreadGroup::start_failure(const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
}

void ThreadGroup::name_this_thread(const std::string& name) {
    set_current_thread_name(name);
}

void ThreadGroup::join_all() {
    // The list is swapped out and the loop repeats, so threads started into the group during a
    // round of joins are caught by the next round.
    for (;;) {
        std::vector<Entry> taken;
        {
            std::lock_guard lock(mu_);
            taken.swap(threads_);
        }
        if (taken.empty()) return;
        for (auto& entry : taken) {
            if (entry.thread.get_id() == std::this_thread::get_id())
                entry.thread.detach();  // this very thread, on its way out
            else
                entry.thread.join();
        }
    }
}

void ThreadGroup::join(Id id) {
    std::thread thread;
    {
        std::lock_guard lock(mu_);
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->id != id) continue;
            // From inside that thread a join would deadlock, so it stays in the group for
            // join_all, which detaches it.
            if (it->thread.get_id() == std::this_thread::get_id()) return;
            thread = std::move(it->thread);
            threads_.erase(it);
            break;
        }
    }
    if (thread.joinable()) thread.join();
}

size_t ThreadGroup::running() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

}  // namespace corvane
