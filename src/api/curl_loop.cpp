/*
 * Drives one curl multi handle from its own thread. `add` queues a transfer under the mutex and
 * wakes the poll. `run` moves queued transfers into the multi handle and `running_`, performs,
 * reports each finished transfer, then polls for up to one second. The destructor sets
 * `stopping_`, wakes and joins the thread, then frees the handle; every transfer still outstanding
 * is reported with `stopped` true.
 */
#include "api/curl_loop.hpp"

#include <cstdio>

#include "core/thread_util.hpp"

namespace corvane::api {

Result<std::unique_ptr<CurlLoop>> CurlLoop::start() {
    // The global curl setup runs once per process. Its result is kept, so every later start fails
    // the same way if it failed.
    static std::once_flag global;
    static CURLcode global_rc = CURLE_OK;
    std::call_once(global, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_rc != CURLE_OK) return fail(curl_easy_strerror(global_rc));
    CURLM* multi = curl_multi_init();
    if (!multi) return fail("the HTTP client could not be created");
    std::unique_ptr<CurlLoop> loop(new CurlLoop(multi));
    try {
        // If the thread cannot be created, the loop is destroyed with a thread that is not
        // joinable, so the destructor skips the join and only frees the multi handle.
        loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return loop;
}

CurlLoop::CurlLoop(CURLM* multi) : multi_(multi) {}

CurlLoop::~CurlLoop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // The wakeup makes a poll that is waiting return now instead of after up to 1000 ms.
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    // The handle is freed only after the join, so the thread never touches it afterwards.
    curl_multi_cleanup(multi_);
}

void CurlLoop::add(CURL* easy, Finished finished) {
    {
        std::lock_guard lock(mu_);
        if (!stopping_) {
            pending_.emplace_back(easy, std::move(finished));
            curl_multi_wakeup(multi_);
            return;
        }
    }
    // Once stopping, the transfer is never queued: `finished` runs on the caller's thread with
    // `stopped` true. It runs outside the lock, so it may call `add` again without deadlocking.
    call(finished, CURLE_OK, true);
}

void CurlLoop::call(Finished& f, CURLcode code, bool stopped) {
    // Nothing may escape the loop thread.
    try {
        f(code, stopped);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "api: a finished transfer failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "api: a finished transfer failed\n");
    }
}

void CurlLoop::run() {
    set_current_thread_name("api-http");
    std::vector<std::pair<CURL*, Finished>> fresh;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) break;
            // Swapping takes the whole queue while the lock is held only briefly.
            fresh.swap(pending_);
        }
        for (auto& [easy, finished] : fresh) {
            if (CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
                // A handle the multi handle rejects is reported as CURLE_FAILED_INIT and never
                // enters `running_`.
                call(finished, CURLE_FAILED_INIT, false);
                continue;
            }
            running_.emplace(easy, std::move(finished));
        }
        fresh.clear();
        int still_running = 0;
        curl_multi_perform(multi_, &still_running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            // The handle leaves the multi handle before its callback runs, so the callback may
            // reuse or free it.
            curl_multi_remove_handle(multi_, easy);
            auto it = running_.find(easy);
            if (it == running_.end()) continue;
            Finished finished = std::move(it->second);
            running_.erase(it);
            call(finished, code, false);
        }
        // Waits for socket activity, a wakeup or 1000 ms, whichever comes first.
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Transfers still running at stop are removed and reported as stopped, with code CURLE_OK.
    for (auto& [easy, finished] : running_) {
        curl_multi_remove_handle(multi_, easy);
        call(finished, CURLE_OK, true);
    }
    running_.clear();
    std::vector<std::pair<CURL*, Finished>> left_over;
    {
        std::lock_guard lock(mu_);
        // Entries queued before `stopping_` was set but never swapped in are drained here, so each
        // of them still gets its call.
        left_over.swap(pending_);
    }
    for (auto& [easy, finished] : left_over)
        call(finished, CURLE_OK, true);
}

}  // namespace corvane::api
