#pragma once
// Sound links: one optional input and one optional output opened together on
// a "modem-audio" thread of their own, which keeps the streams until the link
// is stopped or a stream fails, then runs the user's ending. The link owns
// its thread: dropping the link stops it and joins the thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <corvane/result.hpp>
#include "core/channel.hpp"
#include "core/worker.hpp"
#include "sound/devices.hpp"
#include "sound/play_queue.hpp"
#include "sound/stream_callbacks.hpp"

namespace corvane {

struct SoundLinkInfo {
    std::string input_name;
    std::string output_name;
    uint32_t input_rate = 0;
    uint32_t input_buffer = 0;  // frames
    uint32_t output_rate = 0;
    uint32_t output_buffer = 0;  // frames
    uint16_t input_channels = 0;
    uint16_t output_channels = 0;
};

// What the play queue of a link that was stopped fails with: a send cut short.
inline constexpr char kLinkStopped[] = "the modem was stopped";

// Runs on the link's thread after its streams are dropped, with the reason
// (none after a plain stop). Links without an ending pass an empty function.
using LinkEnding = std::function<void(const std::optional<std::string>& reason)>;

// An ending that calls `fn` with the reason only when the link ended with one
// (the speaker copy's "failed" report).
LinkEnding on_link_failure(std::function<void(const std::string& reason)> fn);

// An open link. Dropping it stops the link and joins its thread, which takes
// as long as closing the streams and the ending; a link dropped by its own
// ending leaves its thread to the finisher (core/worker.hpp). Share it
// through a shared_ptr where needed.
class SoundLink {
  public:
    SoundLink() = default;
    SoundLink(SoundLink&& other) noexcept = default;
    SoundLink& operator=(SoundLink&& other) noexcept;
    SoundLink(const SoundLink&) = delete;
    SoundLink& operator=(const SoundLink&) = delete;
    ~SoundLink();

    // Stops the link and waits for its thread: the ending has run when it
    // returns. Never from two threads at once; dropping the link does it too.
    void close();
    // The same, waiting no later than `deadline`: a thread still closing the
    // streams then goes to the finisher. True when the ending has run.
    bool close_until(std::chrono::steady_clock::time_point deadline);
    // Waits until the link's thread has ended, at most until `deadline`,
    // without asking it to end or letting go of it; true when it has.
    bool wait_ended(std::chrono::steady_clock::time_point deadline) const {
        return thread_.wait_ended(deadline);
    }

    std::shared_ptr<PlayQueue> play_queue;
    std::optional<Receiver<AudioBlock>> input_blocks;  // present when an input was opened
    std::shared_ptr<Counter> dropped_blocks;
    std::shared_ptr<Counter> xruns;
    SoundLinkInfo info;

  private:
    friend Result<SoundLink> start_sound_link(std::optional<DeviceOption>,
                                              std::optional<DeviceOption>, LinkEnding,
                                              std::chrono::milliseconds, std::stop_token);
    friend void stop_link(SoundLink& link);
    Worker thread_;  // "modem-audio"
};

// How long start_sound_link waits for the devices to open: a sound server
// answers in well under a second, and one that hangs must not hold a start
// (or the quit after it) for long.
inline constexpr std::chrono::milliseconds kSoundOpenWait = std::chrono::seconds(3);

// Opens the devices on a new "modem-audio" thread, waiting up to `open_wait`
// (tests shorten it); a stop while it waits gives up at once with
// kLinkStopped, leaving the thread to the finisher.
Result<SoundLink> start_sound_link(std::optional<DeviceOption> input,
                                   std::optional<DeviceOption> output, LinkEnding ending,
                                   std::chrono::milliseconds open_wait = kSoundOpenWait,
                                   std::stop_token stop = {});

// Asks the link to end; never blocks. Safe to call any number of times.
void stop_link(SoundLink& link);

// A shared link whose last holder, on whatever thread, never waits for it:
// it stops the link, and a thread still closing the streams goes to the finisher.
std::shared_ptr<SoundLink> share_link(SoundLink link);

// The streams of an open link; dropping it stops and closes both.
struct OpenedStreams {
    std::unique_ptr<AudioStream> input;
    std::unique_ptr<AudioStream> output;  // declared last: dropped first
    SoundLinkInfo info;
};

Result<OpenedStreams> open_sound_link(const std::optional<DeviceOption>& input,
                                      const std::optional<DeviceOption>& output,
                                      Sender<AudioBlock> blocks, std::shared_ptr<PlayQueue> queue,
                                      std::shared_ptr<Counter> dropped,
                                      std::shared_ptr<Counter> xruns,
                                      Sender<ControlMessage> control);

}  // namespace corvane
