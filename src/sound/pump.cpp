/*
 * Turns the lead time into a sample count, then loops: wait for room, pull one block and append
 * it, until the source ends, a stop arrives or the queue stalls; then it drains.
 */
#include "sound/pump.hpp"

#include "corvane/numeric.hpp"

namespace corvane {

Result<bool> pump_playback(PlayQueue& q, uint32_t rate, const BlockSource& source,
                           std::stop_token stop, std::chrono::nanoseconds lead) {
    const double lead_s = std::chrono::duration<double>(lead).count();
    // The lead in samples, e.g. 50 ms at 48000 Hz gives 2400 queued samples at most.
    const auto most_ahead = saturating_cast<size_t>(lead_s * static_cast<double>(rate));
    CORVANE_TRY_VOID(q.begin_pump());
    for (;;) {
        auto room = q.wait_for_room(most_ahead, stop);
        if (!room) return std::move(room).take_error();
        if (*room == PlayQueue::Room::Stopped) return false;
        if (*room == PlayQueue::Room::Stalled) return fail(kStalled);
        auto block = source();
        // No block means the source is done: leave the loop and drain.
        if (!block) break;
        q.append(*block);
    }
    return q.finish_and_drain(rate, stop);
}

}  // namespace corvane
