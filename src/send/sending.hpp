#pragma once
// What the SSTV and CW sends share: the SendJob kept in a manager's send-job
// slot, the route a send goes out on, the block reader over a sample
// source, the progress thread, and the playing of a sound on a route.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <corvane/sstv/source.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <corvane/result.hpp>
#include "core/event_sink.hpp"
#include "core/worker.hpp"
#include "modem/modem_record.hpp"
#include "send/send_job.hpp"
#include "send/send_route.hpp"
#include "sound/devices.hpp"
#include "sound/pump.hpp"
#include "sound/sound_link.hpp"

namespace corvane {

// Events of a send thread: name and payload, to every window.
using SendEventFn = EventFn;

// A running or finished send, owning its thread. The thread marks it
// finished (and frees the send slot) before it reports the end, so the page
// may start the next send from that report. Dropping a job stops and joins
// its thread, which by then has ended or is just returning; when the thread
// itself drops it (a next send started from its end report replaced it),
// the finisher joins the thread once it has returned.
struct SendJob {
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    uint64_t order = 0;  // sends are numbered as they start
    Worker thread;

    bool running() const { return thread.running() && !finished->load(); }
};

// The send-job slot of a manager: its lock and the job it holds.
struct SendJobSlot {
    std::mutex& mu;
    std::shared_ptr<SendJob>& job;
};

// The slot of a manager's send desk.
SendJobSlot desk_slot(SendDesk& desk);

bool send_job_running(SendJobSlot slot);
// Stops the job in the slot, finished or not.
void stop_send_job(SendJobSlot slot);
// Puts `job` in the slot unless it holds a job started later;
// the job left out is dropped outside the lock.
void store_send_job(SendJobSlot slot, std::shared_ptr<SendJob> job);
// The page-load step: advances `generation` (so a send still starting stops
// itself), takes the job out, stops it and waits for its thread.
void end_send_job(SendJobSlot slot, std::atomic<uint64_t>& generation);
// The page-load step of a send desk: stops a running or starting send and
// waits for its thread.
void end_desk_send(SendDesk& desk);

// Blocks of up to `block` samples from `source`; the source's first end
// mark inside a block ends that block, and one at a block's start ends the
// reader. `after` runs after every block and at the end.
BlockSource block_reader(std::shared_ptr<sstv::SampleSource> source, size_t block,
                         std::function<void()> after = {});

// max(1, trunc(rate / 10)): blocks of about 100 ms.
size_t send_block_size(uint32_t rate);

// The longest sound a send or an export makes: an hour, longer than any
// real mode or message. The page chooses the mode tables and the text, so a
// longer one is refused before any sound is made.
inline constexpr double kMaxSendSeconds = 3600;
// The longest Morse text a send keys, in bytes.
inline constexpr size_t kMaxSendTextBytes = 65536;

// Nothing, or the refusal of a sound of this length (also one that is no number).
Result<void> check_send_length(double sound_seconds);

// A send's keying limit: the sound's length plus 30 s, in whole milliseconds
// rounded up, within what a duration holds (a length that is no number gives 0).
std::chrono::milliseconds send_keying_limit(double sound_seconds);

// Calls `tick` at once and then every `every` on a thread of its own until
// stopped; without a thread (it could not start) nothing is reported.
class ProgressThread {
  public:
    ProgressThread(std::string_view name, std::chrono::milliseconds every,
                   std::function<void()> tick);
    ~ProgressThread();
    ProgressThread(const ProgressThread&) = delete;
    ProgressThread& operator=(const ProgressThread&) = delete;
    // Stops the ticks and waits for the thread.
    void stop();

  private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    Worker thread_;  // last: stopped before the rest goes
};

// What plays a send's sound; the system's sound links and modems unless a test replaces them.
struct SendPlayer {
    // "phone": opens the output alone and gives its link; a stop ends the wait for it.
    std::function<Result<SoundLink>(const DeviceOption& output, std::stop_token stop)> open_output;
    std::function<Result<bool>(PlayQueue& queue, uint32_t rate, const BlockSource& source,
                               std::stop_token stop, std::chrono::nanoseconds lead)>
        pump;
    // "audio-channel": the modem's output rate and its gate.
    std::function<uint32_t(Modem& modem)> channel_rate;
    std::function<Result<bool>(Modem& modem, std::chrono::milliseconds limit,
                               const BlockSource& source, std::stop_token stop)>
        transmit;
};

// `open_wait`: how long a "phone" send waits for its output to open (tests lengthen it).
SendPlayer system_send_player(std::chrono::milliseconds open_wait = kSoundOpenWait);

// Builds a send's blocks once the output rate is known; `own_output` is the
// output a "phone" send plays on (none through a modem).
using MakeSendSource = std::function<Result<BlockSource>(
    uint32_t rate, const std::optional<DeviceOption>& own_output)>;

// Plays the sound on the route with 0.5 s of lead: true when played out,
// false when `stop` ended it (its output still opening included), or the
// failure text.
Result<bool> play_on_route(const SendPlayer& player, const SendRoute& route,
                           std::chrono::milliseconds limit, const MakeSendSource& make,
                           const std::stop_token& stop);

// "sent", "stopped" or "failed", and the reason (empty unless failed).
struct SendOutcome {
    std::string result;
    std::string reason;
};
SendOutcome send_outcome(const Result<bool>& played);

}  // namespace corvane
