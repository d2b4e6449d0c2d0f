/*
 * Keeps a manager's single send job in a mutex-guarded slot and plays a send's sound. Jobs are
 * filed by store_send_job, where the later start number wins. end_send_job takes them out after
 * first advancing the page generation. block_reader turns a sample source into the blocks the
 * player pulls. play_on_route chooses a modem channel or a sound output by the route's variant,
 * builds the source at that rate and plays it until done or stopped. ProgressThread ticks on its
 * own thread, and send_outcome turns the play result into the end report's words.
 */
#include "send/sending.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "core/thread_util.hpp"
#include "corvane/numeric.hpp"
#include "modem/modem.hpp"
#include "sound/sound_link.hpp"

namespace corvane {

using namespace std::chrono_literals;

SendJobSlot desk_slot(SendDesk& desk) {
    // The slot holds references into `desk`, so it is valid only while the desk lives.
    return SendJobSlot{desk.mu, desk.job};
}

bool send_job_running(SendJobSlot slot) {
    std::lock_guard lock(slot.mu);
    // A job that has set its finished flag counts as not running, even while its thread is still
    // returning.
    return slot.job && slot.job->running();
}

void stop_send_job(SendJobSlot slot) {
    std::lock_guard lock(slot.mu);
    if (slot.job) slot.job->thread.request_stop();
}

// Example: the slot holds a job numbered 6 and a delayed start files job 5. Job 5 is the one
// dropped, and job 6 stays.
void store_send_job(SendJobSlot slot, std::shared_ptr<SendJob> job) {
    std::shared_ptr<SendJob> old;
    {
        std::lock_guard lock(slot.mu);
        // A start held up before it filed its job must not replace a later
        // send started from its end report: that one's thread came later.
        if (slot.job && job && slot.job->order > job->order)
            old = std::move(job);
        else
            old = std::exchange(slot.job, std::move(job));
    }
    // Dropping a job stops and joins its thread, so it is done here, after the lock is released.
    old.reset();
}

void end_send_job(SendJobSlot slot, std::atomic<uint64_t>& generation) {
    // Advanced before the job is taken. A start that files after this sees the changed generation
    // in its own check and stops itself.
    generation.fetch_add(1);
    std::shared_ptr<SendJob> job;
    {
        std::lock_guard lock(slot.mu);
        job = std::move(slot.job);
    }
    if (!job) return;
    job->thread.request_stop();
    // The join happens here, outside the lock.
    job.reset();
}

void end_desk_send(SendDesk& desk) {
    end_send_job(desk_slot(desk), desk.generation);
}

BlockSource block_reader(std::shared_ptr<sstv::SampleSource> source, size_t block,
                         std::function<void()> after) {
    struct State {
        std::shared_ptr<sstv::SampleSource> source;
        size_t block;
        std::function<void()> after;
        bool ended = false;
    };
    // A block size of 0 is raised to 1.
    auto s = std::make_shared<State>(
        State{std::move(source), std::max<size_t>(1, block), std::move(after)});
    return [s]() -> std::optional<AudioBlock> {
        if (s->ended) return std::nullopt;
        AudioBlock out(s->block);
        size_t have = 0;
        // Fills until the block is full. A fill that returns no count (an end mark) leaves the
        // block short.
        while (have < s->block) {
            auto n = s->source->fill(std::span<float>(out.data() + have, s->block - have));
            if (!n) break;
            have += *n;
        }
        // Runs on the last, empty call as well.
        if (s->after) s->after();
        // A call that reads nothing ends the reader. Later calls return nullopt without touching
        // the source.
        if (have == 0) {
            s->ended = true;
            return std::nullopt;
        }
        // Example: block 4800 with an end mark after 1000 samples gives a 1000-sample block. The
        // next call reads on from the source.
        out.resize(have);
        return out;
    };
}

size_t send_block_size(uint32_t rate) {
    // Example: 48000 Hz gives 4800 samples; 8 Hz gives 0, which is raised to 1.
    return std::max<size_t>(1, static_cast<size_t>(static_cast<double>(rate) * 0.1));
}

Result<void> check_send_length(double sound_seconds) {
    // A NaN length fails this comparison, so it is refused.
    if (sound_seconds <= kMaxSendSeconds) return ok();
    return fail(fmt::format("the sound would last {:.0f} s, longer than the hour a send may last",
                            std::ceil(sound_seconds)));
}

std::chrono::milliseconds send_keying_limit(double sound_seconds) {
    // Example: 120.2 s gives ceil(150.2 × 1000) = 150200 ms. For NaN, std::max(0.0, NaN) returns
    // 0.0, so the limit is 0.
    return std::chrono::milliseconds(
        saturating_cast<int64_t>(std::ceil(std::max(0.0, (sound_seconds + 30.0) * 1000.0))));
}

ProgressThread::ProgressThread(std::string_view name, std::chrono::milliseconds every,
                               std::function<void()> tick) {
    auto started = thread_.start(std::string(name),
                                 [this, every, tick = std::move(tick)](std::stop_token stop) {
                                     // The lock is released around each tick and held only for the
                                     // wait.
                                     std::unique_lock lock(mu_);
                                     while (!stop.stop_requested()) {
                                         lock.unlock();
                                         try {
                                             tick();
                                         } catch (...) {
                                             // A report that failed is not worth ending the send
                                             // for.
                                             note_caught("a progress report failed");
                                         }
                                         lock.lock();
                                         // The predicate is never true, so this waits the full
                                         // period unless a stop request wakes it. The loop then
                                         // re-checks the stop.
                                         cv_.wait_for(lock, stop, every, [] { return false; });
                                     }
                                 });
    // Without a thread the send goes on without progress reports.
    (void)started;
}

ProgressThread::~ProgressThread() {
    stop();
}

void ProgressThread::stop() {
    thread_.stop();
}

SendPlayer system_send_player(std::chrono::milliseconds open_wait) {
    SendPlayer p;
    p.open_output = [open_wait](const DeviceOption& output, std::stop_token stop) {
        // Opens the output alone (no input), waiting at most open_wait or until stopped.
        return start_sound_link(std::nullopt, output, LinkEnding{}, open_wait, std::move(stop));
    };
    p.pump = pump_playback;
    p.channel_rate = [](Modem& modem) { return modem_output_rate(modem); };
    p.transmit = [](Modem& modem, std::chrono::milliseconds limit, const BlockSource& source,
                    std::stop_token stop) {
        return transmit_via_channel(modem, limit, source, stop);
    };
    return p;
}

Result<bool> play_on_route(const SendPlayer& player, const SendRoute& route,
                           std::chrono::milliseconds limit, const MakeSendSource& make,
                           const std::stop_token& stop) {
    // Modem route: the rate comes from the modem, the source is made with no own output, and the
    // keying limit applies to the transmit.
    if (const auto* modem = std::get_if<std::shared_ptr<Modem>>(&route)) {
        const uint32_t rate = player.channel_rate(**modem);
        auto source = make(rate, std::nullopt);
        if (!source) return std::move(source).take_error();
        return player.transmit(**modem, limit, *source, stop);
    }
    const auto& output = std::get<DeviceOption>(route);
    auto link = player.open_output(output, stop);
    if (!link) {
        // A failed open after a stop request counts as stopped, not failed.
        if (stop.stop_requested()) return false;
        return std::move(link).take_error();
    }
    const uint32_t rate = link->info.output_rate;
    Result<bool> played = false;
    {
        auto source = make(rate, output);
        if (!source)
            played = std::move(source).take_error();
        else
            played = player.pump(*link->play_queue, rate, *source, stop, 500ms);
    }
    // The link is stopped on every path that opened it, including when the maker failed.
    stop_link(*link);
    return played;
}

SendOutcome send_outcome(const Result<bool>& played) {
    if (!played) return {"failed", played.error()};
    // true becomes "sent", false becomes "stopped".
    return {*played ? "sent" : "stopped", ""};
}

}  // namespace corvane
