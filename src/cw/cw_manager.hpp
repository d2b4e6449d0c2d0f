#pragma once
// The CW side's managed object: the shared listening inputs (also held by the
// SSTV side), the listener slot and the send-job slot.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/retired_threads.hpp"
#include "sound/listen_inputs.hpp"
#include "sstv/send_job.hpp"

namespace corvane {

// Shared by the listener, its "cw-read" thread and cw_stats; each field
// behind its own lock.
struct CwStatus {
    std::mutex pattern_mu;
    std::string pattern;  // the dots and dashes lately heard
    std::mutex level_mu;
    float level = 0;
    std::mutex pitch_mu;
    std::optional<double> pitch;  // Hz
    std::mutex wpm_mu;
    std::optional<double> wpm;
    std::mutex mark_mu;
    std::optional<std::chrono::steady_clock::time_point> last_mark;
};

struct CwListener {
    std::string source;  // "audio-channel" or "microphone"
    std::shared_ptr<CwStatus> status;
    std::thread thread;  // "cw-read"
};

struct CwManager {
    explicit CwManager(std::shared_ptr<ListenInputs> listen_inputs)
        : inputs(std::move(listen_inputs)) {}
    CwManager(const CwManager&) = delete;
    CwManager& operator=(const CwManager&) = delete;
    ~CwManager();  // stops the listener

    std::shared_ptr<ListenInputs> inputs;

    std::mutex listener_mu;
    std::optional<CwListener> listener;

    std::mutex send_mu;
    std::shared_ptr<SendJob> send_job;
    // Advanced by the page-load cleanup: a send still starting then stops.
    std::atomic<uint64_t> send_generation{0};

    // Listener threads let go without waiting; joined at the next stop or
    // when the manager goes.
    RetiredThreads retired;
};

// Ends the running listener, if any, and returns when its thread has ended.
void stop_cw_listening(CwManager& manager);

// The CW step of the page-load cleanup.
void stop_cw_for_page_load(CwManager& manager);

}  // namespace corvane
