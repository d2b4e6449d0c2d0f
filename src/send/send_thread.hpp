#pragma once
// The start and the end of a send's thread, and the send command's answer,
// the same for SSTV and CW.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <corvane/result.hpp>
#include "core/thread_group.hpp"
#include "router.hpp"
#include "send/send_route.hpp"
#include "send/sending.hpp"
#include "sound/listen_inputs.hpp"

namespace corvane {

// Runs `body(stop, finished)` (movable, called once) on a thread named
// `name` in the slot's send threads, as the job in `slot`. A page load since
// `generation_seen` did not see this job, so it is stopped at once.
// Failure: the system's text.
template <class Body>
Result<void> start_send_job(SendJobSlot slot, std::string name,
                            const std::atomic<uint64_t>* page_generation, uint64_t generation_seen,
                            Body body) {
    auto job = std::make_shared<SendJob>(slot.threads);
    auto started = slot.threads.start(std::move(name), [body = std::move(body), stop = job->stop,
                                                        finished = job->finished]() mutable {
        body(static_cast<const std::atomic<bool>&>(*stop), *finished);
    });
    if (!started) return std::move(started).take_error();
    job->thread = *started;
    store_send_job(slot, job);
    if (page_generation && page_generation->load() != generation_seen) job->stop->store(true);
    return ok();
}

// The events a send thread ends with.
struct SendEndEvents {
    std::string_view note;         // "sstv-note"
    std::string_view note_prefix;  // "SSTV not sent: "
    std::string_view finished;     // "sstv-send-finished"
};

// The end of a send thread: the note of a failure; the slot freed and the
// job marked finished, since the page may start the next send from the
// report; the route dropped, which lets its modem go; then the report of
// result, reason and via, followed by `details`.
void end_send_thread(const SendEventFn& emit, const SendEndEvents& events,
                     const Result<bool>& played, SendSlotGuard guard, std::atomic<bool>& finished,
                     SendRoute& route, const nlohmann::ordered_json& details);

// A send command's answer: `start`, the send's blocking start, runs on the
// blocking pool as `what`; the route text it gives is the answer.
void answer_send_start(App& app, std::shared_ptr<Reply> reply, std::string what,
                       std::function<Result<std::string>()> start);

}  // namespace corvane
