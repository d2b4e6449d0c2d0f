#pragma once
// The output side of a sound link, shared by the output callback, the pump,
// the playback and the link's stop: the sound waiting to be played, behind
// one lock, and the one play-and-drain that every sender's wait ends in.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "sound/backend.hpp"

namespace corvane {

// What a send answers when the output stops taking its audio.
inline constexpr char kStalled[] = "the sound output stopped taking audio during the transmission";

struct OutputCallbackState;

class PlayQueue {
  public:
    // What the queue holds, read in one go.
    struct Snapshot {
        size_t queued = 0;         // samples queued, played ones included
        size_t read_position = 0;  // samples played of them
        bool active = false;       // a pump is feeding
        bool finished = false;     // the pump's source has no more blocks
        std::optional<std::string> failure;
        std::optional<MonoClock::time_point> drain;  // when the last queued sample will have played
        uint32_t underruns = 0;  // times the device ran out of sound inside sound
        size_t held = 0;         // samples of memory the queue holds
        bool reports = false;    // the output reports how far the device has played
    };
    Snapshot snapshot() const;

    // Records the link's failure text unless one is recorded, and wakes every waiter.
    void fail(const std::string& text);
    std::optional<std::string> failure() const;
    void count_underrun();
    // The output's server reports that the device has played further. From
    // then on only such reports count as the output taking sound: what the
    // stream hands over ahead of the device may sit in a server that stopped.
    void heard();

    // Queues the whole of `samples` (mono, at `rate`) and waits until the
    // output has played them, at most twice their length plus 1 s, or until
    // a failure or `stop`. True: drained; false: stopped. Stalled: the
    // output read nothing for 2 s while sound waited (one that reports:
    // played nothing further while its server held sound), or the bound passed.
    // After a failure, the stall or a stop the queue is emptied.
    Result<bool> play_and_drain(std::vector<float> samples, uint32_t rate,
                                const std::stop_token& stop);
    // Its first half: queues the whole of `samples` (fails with a recorded failure).
    Result<void> queue_whole(std::vector<float> samples);

    // The pump's side: begin (fails with a recorded failure), then add
    // blocks while fewer than `most_ahead` samples wait, then drain.
    Result<void> begin_pump();
    enum class Room { Ready, Stopped, Stalled };
    // Waits for fewer than `most_ahead` unplayed samples. Stalled: the output
    // read nothing for 2 s while sound waited. A failure gives its text.
    Result<Room> wait_for_room(size_t most_ahead, const std::stop_token& stop);
    void append(const std::vector<float>& block);
    // The source has ended: waits for the drain as play_and_drain does.
    Result<bool> finish_and_drain(uint32_t rate, const std::stop_token& stop);
    // Its first half: no more blocks come.
    void finish_pump();
    // Empties the queue and ends a pump's feeding.
    void reset();

  private:
    template <SampleFormat F>
    friend OutputWaiting output_callback(OutputCallbackState& state, SampleType<F>* data,
                                         size_t samples, const OutputTimes& times);

    Result<bool> drain_locked(std::unique_lock<std::mutex>& lock, uint32_t rate,
                              const std::stop_token& stop);
    void reset_locked();
    // Waits until `deadline` or a wake-up; a stop token's stop wakes it.
    template <class Pred>
    bool wait(std::unique_lock<std::mutex>& lock, MonoClock::time_point deadline,
              const std::stop_token& stop, Pred pred);

    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::vector<float> samples_;                  // mono, at the output rate
    std::optional<std::string> failure_;          // set once, never cleared
    std::optional<MonoClock::time_point> drain_;  // when the last queued sample will have played
    size_t read_position_ = 0;
    bool active_ = false;     // a pump is feeding
    bool finished_ = false;   // the pump's source has no more blocks
    uint32_t underruns_ = 0;  // counted by the stream
    // When the output last took sound (or, one that reports, last played further).
    MonoClock::time_point last_read_{};
    bool reports_ = false;  // the output reports how far the device has played
};

// Records the link's failure text unless one is recorded, and wakes every waiter.
void set_link_failure(PlayQueue& queue, const std::string& text);

}  // namespace corvane
