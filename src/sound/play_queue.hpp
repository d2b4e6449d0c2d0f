#pragma once
// The output side of a sound link, shared by the output callback, the pump,
// the playback and the link's stop.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sound/backend.hpp"

namespace corvane {

struct PlayQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<float> samples;                  // mono, at the output rate
    std::optional<std::string> failure;          // set once, never cleared
    std::optional<MonoClock::time_point> drain;  // when the last queued sample will have played
    size_t read_position = 0;
    bool active = false;     // a pump is feeding
    bool finished = false;   // the pump's source has no more blocks
    uint32_t underruns = 0;  // times the device ran out of sound, counted by the stream
};

// Records the link's failure text unless one is recorded, and wakes every waiter.
void set_link_failure(PlayQueue& queue, const std::string& text);

}  // namespace corvane
