#pragma once
// The CW side's managed object: the shared listening inputs (also held by the
// SSTV side), the listener slot and the send desk.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/thread_group.hpp"
#include "send/send_job.hpp"
#include "sound/listen_inputs.hpp"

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
    ThreadGroup::Id thread = 0;  // "cw-read", in the manager's listener threads
};

struct CwManager {
    explicit CwManager(std::shared_ptr<ListenInputs> listen_inputs)
        : inputs(std::move(listen_inputs)) {}
    CwManager(const CwManager&) = delete;
    CwManager& operator=(const CwManager&) = delete;
    ~CwManager();  // stops the listener and the send

    // The "cw-read" threads (one at a time runs; those let go end by
    // themselves once their channel is closed) and the "cw-send" desk.
    // Declared first: they go after the slots that refer to them.
    ThreadGroup listen_threads;
    SendDesk send;

    std::shared_ptr<ListenInputs> inputs;

    std::mutex listener_mu;
    std::optional<CwListener> listener;
};

// Ends the running listener, if any, and returns when its thread has ended.
void stop_cw_listening(CwManager& manager);

// The CW step of the page-load cleanup.
void stop_cw_for_page_load(CwManager& manager);

// The CW step at quit: as at a page load, then every thread of the manager is joined.
void shut_down_cw(CwManager& manager);

}  // namespace corvane
