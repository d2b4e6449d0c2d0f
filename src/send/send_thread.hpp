#pragma once
// The start and the end of a send's thread, and the send command's answer,
// the same for SSTV and CW.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <corvane/result.hpp>
#include "router_fwd.hpp"
#include "send/send_route.hpp"
#include "send/sending.hpp"
#include "sound/listen_inputs.hpp"

namespace corvane {

// Wraps a send's blocks once the output rate is known (the SSTV speaker
// copy); `own_output` is the output a "phone" send plays on.
using SendTap = std::function<BlockSource(BlockSource blocks, uint32_t rate,
                                          const std::optional<DeviceOption>& own_output)>;

// What a send thread needs from its manager and the host.
struct SendContext {
    std::shared_ptr<ListenInputs> inputs;
    SendJobSlot slot;
    SendEventFn emit = {};
    SendPlayer player = system_send_player();
    SendTap tap = {};  // none: the blocks as they are
    std::chrono::milliseconds progress_every{500};
    // The manager's page generation and its value when the command began: a
    // send that starts while the page loads is stopped.
    const std::atomic<uint64_t>* page_generation = nullptr;
    uint64_t generation_seen = 0;
};

// The events a send thread ends with.
struct SendEndEvents {
    std::string_view note;         // "sstv-note"
    std::string_view note_prefix;  // "SSTV not sent: "
    std::string_view finished;     // "sstv-send-finished"
};

// One kind of send's names: its thread, its progress event (also the name
// of the progress thread) and the events it ends with.
struct SendKind {
    std::string_view thread;    // "sstv-send"
    std::string_view progress;  // "sstv-send-progress"
    SendEndEvents end;
};

// A send's own part of its thread.
struct SendWork {
    std::chrono::milliseconds limit{0};                // the keying limit
    MakeSendSource make;                               // its blocks, through the context's tap
    std::function<nlohmann::ordered_json()> progress;  // a progress report's payload
    std::function<nlohmann::ordered_json()> details;   // the end report's own fields
};

// Starts the send's thread as the job of the context's slot: a progress
// report at once and every `progress_every`, the sound played on the claimed
// route, then the end: the note of a failure; the slot freed and the job
// marked finished, since the page may start the next send from the report;
// the route dropped, which lets its modem go; then the report of result,
// reason and via, followed by the work's details. A page load since
// `generation_seen` did not see the job, so it is stopped at once. Gives the
// route text, or the system's failure text.
Result<std::string> start_send_thread(const SendKind& kind, SendContext context,
                                      ClaimedSend claimed, SendWork work);

// A send command's answer: the desk's page generation is read now, so that a
// page load while the start waits is seen; then `start`, the send's blocking
// start, runs on the blocking pool as `what` with the context of the desk,
// `inputs` and `emit`, and the route text it gives is the answer. `desk`
// shares its manager.
void answer_desk_send(App& app, std::shared_ptr<Reply> reply, std::string what,
                      std::shared_ptr<SendDesk> desk, std::shared_ptr<ListenInputs> inputs,
                      SendEventFn emit, std::function<Result<std::string>(SendContext)> start);

}  // namespace corvane
