#pragma once
// The CW side's managed object: the shared listening inputs (also held by the
// SSTV side), the listener and the send desk.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "send/send_job.hpp"
#include "sound/input_listener.hpp"

namespace corvane {

// What the listener lately heard, read whole by cw_stats.
struct CwReading {
    std::string pattern;  // the dots and dashes lately heard
    float level = 0;
    std::optional<double> pitch;  // Hz
    std::optional<double> wpm;
    std::optional<std::chrono::steady_clock::time_point> last_mark;
};

// Shared by the "cw-read" thread and cw_stats, behind one lock.
class CwStatus {
  public:
    CwReading snapshot() const {
        std::lock_guard lock(mu_);
        return reading_;
    }
    template <class Change>
    void update(Change change) {
        std::lock_guard lock(mu_);
        change(reading_);
    }

  private:
    mutable std::mutex mu_;
    CwReading reading_;
};

struct CwManager {
    explicit CwManager(std::shared_ptr<ListenInputs> listen_inputs);
    CwManager(const CwManager&) = delete;
    CwManager& operator=(const CwManager&) = delete;
    ~CwManager();  // stops the listener and the send

    SendDesk send;
    std::shared_ptr<ListenInputs> inputs;

    // Consumer "cw" on a "cw-read" thread.
    ListenerSlot<CwStatus> listener{{"cw", "CW", "cw-read"}};
};

// Ends the running listener, if any, and returns when its thread has ended.
void stop_cw_listening(CwManager& manager);

// The CW step of the page-load cleanup, and of quit: the send and the
// listener stopped, their threads joined.
void stop_cw_for_page_load(CwManager& manager);

// The CW step at quit.
void shut_down_cw(CwManager& manager);

}  // namespace corvane
