#pragma once
// Playing a kept recording on the default output: the whole recording is
// queued at once on a link of its own, and an "sstv-playback" thread waits
// for it to drain, takes its playback out of the slot and reports the end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>
#include "core/worker.hpp"
#include "send/sending.hpp"
#include "sound/sound_link.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

// A recording that plays: its link and the thread that waits for the link
// to drain it. Dropping it stops and joins both; on the main loop
// let_go_of_playback lets it go without waiting for them.
struct Playback {
    SoundLink link;   // no input; the system's default output
    std::string uri;  // as the page passed it
    std::chrono::steady_clock::time_point started;
    double duration = 0;  // seconds
    Worker thread;        // "sstv-playback"; last: it goes before the link
};

// Linear interpolation from `from` Hz to `to` Hz; unchanged when either is 0,
// they are equal, or there are no samples.
std::vector<float> resample_linear(const std::vector<float>& samples, uint32_t from, uint32_t to);

// Ends the current playback, if any.
void stop_current_playback(PlaybackSlot& slot);

// Seconds played of the current playback (at most its length), 0 without one.
double playback_position(PlaybackSlot& slot);

// Opens the default output alone; replaced by tests.
using OpenPlaybackOutput = std::function<Result<SoundLink>()>;
OpenPlaybackOutput system_playback_output();

// sstv_play's blocking part: stops what plays, reads the WAV file `path`
// names (none: "no such file") and starts its playback on a thread of the
// playback, or "Could not play the recording: {}".
Result<void> play_recording_file(const std::shared_ptr<PlaybackSlot>& slot,
                                 const std::optional<std::filesystem::path>& path,
                                 const std::string& uri, SendEventFn emit,
                                 const OpenPlaybackOutput& open = system_playback_output());

}  // namespace corvane
