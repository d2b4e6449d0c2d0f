#pragma once
// A manager's send desk: the send-job slot (the job owns its thread) and
// the page generation. The sending side defines the job; the managers
// only hold the desk.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane {

struct SendJob;

struct SendDesk {
    SendDesk() = default;
    SendDesk(const SendDesk&) = delete;
    SendDesk& operator=(const SendDesk&) = delete;

    std::mutex mu;
    std::shared_ptr<SendJob> job;
    // Advanced by the page-load cleanup: a send still starting then stops.
    std::atomic<uint64_t> generation{0};
};

}  // namespace corvane
