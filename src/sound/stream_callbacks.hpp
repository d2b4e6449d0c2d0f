#pragma once
// The callbacks of a sound link's streams: input buffers become mono float
// blocks, the play queue becomes output buffers in the device's format, and
// stream errors end the link once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "sound/backend.hpp"
#include "sound/play_queue.hpp"

namespace corvane {

using AudioBlock = std::vector<float>;
using ControlMessage = std::optional<std::string>;  // a reason, or none for a plain stop
using Counter = std::atomic<uint32_t>;

struct InputCallbackState {
    Sender<AudioBlock> blocks;
    std::shared_ptr<Counter> dropped;
    uint16_t channels = 1;
};

struct OutputCallbackState {
    std::shared_ptr<PlayQueue> queue;
    uint16_t channels = 1;
    double rate = 1.0;
    uint64_t latest_playback_ns = 0;
    bool pump_sounding = false;  // a pump's sound has begun and has not run out since
};

struct ErrorCallbackState {
    Sender<ControlMessage> control;
    std::string device_name;
    std::shared_ptr<Counter> xruns;
    std::shared_ptr<std::atomic<bool>> once;
    std::string direction;  // "input" or "output"
};

// Given the direction word and the device name, a new error state sharing the link's once-flag.
using MakeErrorState = std::function<ErrorCallbackState(std::string direction, std::string name)>;

template <SampleFormat F>
void input_callback(InputCallbackState& state, const SampleType<F>* data, size_t samples);
// Returns the samples (all channels) still queued after this buffer, and
// whether a pump may still add to them.
template <SampleFormat F>
OutputWaiting output_callback(OutputCallbackState& state, SampleType<F>* data, size_t samples,
                              const OutputTimes& times);
void stream_error_callback(ErrorCallbackState& state, const StreamError& error);

Result<std::unique_ptr<AudioStream>> make_output_stream(AudioDevice& device,
                                                        const StreamConfig& config,
                                                        std::shared_ptr<PlayQueue> queue,
                                                        const MakeErrorState& make_error_state,
                                                        const std::string& device_name);
Result<std::unique_ptr<AudioStream>> make_input_stream(AudioDevice& device,
                                                       const StreamConfig& config,
                                                       Sender<AudioBlock> blocks,
                                                       std::shared_ptr<Counter> dropped,
                                                       const MakeErrorState& make_error_state,
                                                       const std::string& device_name);

}  // namespace corvane
