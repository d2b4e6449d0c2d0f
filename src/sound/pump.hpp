#pragma once
// Feeds a link's play queue from a block source, at most `lead` ahead of the
// device, and returns only when the last sample has been played.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include <corvane/result.hpp>
#include "sound/play_queue.hpp"
#include "sound/stream_callbacks.hpp"

namespace corvane {

// The next block of mono samples at the output rate, or none at the end.
using BlockSource = std::function<std::optional<AudioBlock>()>;

// True: played out. False: stopped (the queue is emptied).
// A failure: the link's failure text, or the stall text.
Result<bool> pump_playback(PlayQueue& queue, uint32_t rate, const BlockSource& source,
                           std::stop_token stop, std::chrono::nanoseconds lead);

}  // namespace corvane
