/*
 * Converts between device sample formats and the link's mono float data on the audio layer's
 * threads. Input buffers are reduced to their first channel and sent as blocks, with a drop
 * counted when the channel is full. The output callback copies the play queue under its mutex,
 * repeating each mono sample into every channel, and tracks underruns and when the sound will have
 * drained. Error callbacks count xruns or send one failure reason through the control channel. The
 * two stream builders pick the sample-format instantiation when the stream is built and wrap each
 * callback so exceptions never leave it.
 */
#include "sound/stream_callbacks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/worker.hpp"

namespace corvane {

namespace {

uint64_t to_ns(MonoClock::time_point t) {
    // Times before the clock's epoch clamp to zero so the unsigned latency arithmetic below stays
    // in range.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

template <SampleFormat F>
void input_callback(InputCallbackState& state, const SampleType<F>* data, size_t samples) {
    // A zero channel count is read as mono. Example: 7 samples with 2 channels give 4 frames, read
    // at indices 0, 2, 4 and 6, so a trailing partial frame still yields its first sample.
    size_t c = state.channels == 0 ? 1 : state.channels;
    AudioBlock block((samples + c - 1) / c);
    for (size_t j = 0; j < block.size(); ++j)
        block[j] = sample_to_float<F>(data[j * c]);
    // Never waits for the reader: when the channel is full, this block is lost and counted.
    if (state.blocks.try_send(std::move(block)) == SendStatus::Full) state.dropped->fetch_add(1);
}

template <SampleFormat F>
OutputWaiting output_callback(OutputCallbackState& state, SampleType<F>* data, size_t samples,
                              const OutputTimes& times) {
    if (!data) {
        state.queue->heard();
        return {};
    }
    // Keeps the latest playback time seen, which the drain estimate below uses to measure output
    // latency.
    state.latest_playback_ns = std::max(state.latest_playback_ns, to_ns(times.playback));
    PlayQueue& q = *state.queue;
    std::unique_lock lock(q.mu_);
    // Nothing queued and no pump is active: the buffer is not written and the empty result reports
    // nothing waiting.
    if (q.samples_.empty() && !q.active_) {
        state.pump_sounding = false;
        return {};
    }
    const bool open = q.active_ && !q.finished_;
    size_t c = state.channels == 0 ? 1 : state.channels;
    size_t pos = 0;
    size_t frames = 0;
    // Each queued mono sample fills one frame, copied into every channel; a final partial frame
    // takes only the slots left. Example: 2 channels and 5 slots fill 0-1, 2-3 and 4, advancing
    // read_position_ by 3.
    while (q.read_position_ < q.samples_.size() && pos < samples) {
        auto v = float_to_sample<F>(q.samples_[q.read_position_]);
        size_t k = std::min(c, samples - pos);
        std::fill_n(data + pos, k, v);
        pos += k;
        ++q.read_position_;
        ++frames;
    }
    if (frames > 0) {
        // Records when the queue last gave sound, unless reports_ is set.
        if (!q.reports_) q.last_read_ = MonoClock::now();
        // A pump waits for room.
        if (q.active_) q.cv_.notify_all();
    }
    if (q.read_position_ < q.samples_.size())
        return {(q.samples_.size() - q.read_position_) * c, open};
    if (open) {
        // The pump is still bringing samples: keep the memory, no drain yet.
        // A buffer it cannot fill once its sound has begun is a gap in that
        // sound, counted once until sound flows again.
        if (frames > 0) state.pump_sounding = true;
        if (pos < samples && state.pump_sounding) {
            ++q.underruns_;
            state.pump_sounding = false;
        }
        // Consumed samples are cleared, but the vector keeps its capacity for the pump's next
        // writes.
        q.samples_.clear();
        q.read_position_ = 0;
        return {0, true};
    }
    // The sound is finished: swapping with an empty vector frees the memory, and the queue is
    // marked idle.
    std::vector<float>().swap(q.samples_);
    q.read_position_ = 0;
    q.active_ = false;
    state.pump_sounding = false;
    uint64_t callback_ns = to_ns(times.callback);
    uint64_t latency_ns =
        state.latest_playback_ns > callback_ns ? state.latest_playback_ns - callback_ns : 0;
    auto played = std::chrono::duration<double>(static_cast<double>(frames) / state.rate);
    q.drain_ = MonoClock::now() + std::chrono::nanoseconds(latency_ns) +
               std::chrono::duration_cast<std::chrono::nanoseconds>(played);
    // Unlocking before notifying lets woken waiters take the mutex at once.
    lock.unlock();
    q.cv_.notify_all();
    return {};
}

void stream_error_callback(ErrorCallbackState& state, const StreamError& error) {
    // Kinds other than Other are only counted and never end the link.
    if (error.kind != StreamErrorKind::Other) {
        state.xruns->fetch_add(1);
        return;
    }
    // exchange returns true for every error after the first, across both streams, so only one
    // reason is sent.
    if (state.once->exchange(true)) return;
    // Never wait here: this runs on the audio layer's thread, which the link's
    // thread may need in order to drop the streams.
    (void)state.control.try_send(fmt::format("the sound {} \"{}\" stopped: {}", state.direction,
                                             state.device_name, error.text));
}

namespace {

StreamErrorFn error_fn(const MakeErrorState& make_error_state, std::string direction,
                       const std::string& name) {
    // Each stream gets its own state, but all of them share the link's once-flag, control sender
    // and xrun counter through make_error_state.
    auto state = std::make_shared<ErrorCallbackState>(make_error_state(std::move(direction), name));
    return [state](const StreamError& e) {
        try {
            stream_error_callback(*state, e);
        } catch (...) {
            note_caught("a sound stream's error callback");
        }
    };
}

Error unusable_format(const StreamConfig& config) {
    return fail(fmt::format("a sample format this cannot use ({})", config.format_name));
}

}  // namespace

Result<std::unique_ptr<AudioStream>> make_output_stream(AudioDevice& device,
                                                        const StreamConfig& config,
                                                        std::shared_ptr<PlayQueue> queue,
                                                        const MakeErrorState& make_error_state,
                                                        const std::string& device_name) {
    if (!config.format) return unusable_format(config);
    auto state = std::make_shared<OutputCallbackState>();
    state->queue = std::move(queue);
    state->channels = config.channels;
    // A zero rate becomes 1 so the drain estimate never divides by zero.
    state->rate = config.rate == 0 ? 1.0 : static_cast<double>(config.rate);
    // The instantiation for the device's format is chosen once here; the returned lambda casts the
    // raw buffer to that sample type on each call.
    OutputDataFn data = with_sample_format(*config.format, [&](auto tag) -> OutputDataFn {
        constexpr SampleFormat F = decltype(tag)::value;
        return [state](void* buffer, size_t samples, const OutputTimes& times) -> OutputWaiting {
            try {
                return output_callback<F>(*state, static_cast<SampleType<F>*>(buffer), samples,
                                          times);
            } catch (...) {
                note_caught("a sound output's callback");
                // After an exception, the callback reports nothing waiting.
                return {};
            }
        };
    });
    // The output's underruns are counted on its queue too, so that a sender
    // can tell whether its own sound ran dry.
    StreamErrorFn error =
        [queue = state->queue,
         inner = error_fn(make_error_state, "output", device_name)](const StreamError& e) {
            // Underruns also pass on to inner, so they are added to the link's xrun count as well.
            if (e.kind == StreamErrorKind::Underrun) queue->count_underrun();
            inner(e);
        };
    return device.build_output_stream(config, std::move(data), std::move(error));
}

Result<std::unique_ptr<AudioStream>> make_input_stream(AudioDevice& device,
                                                       const StreamConfig& config,
                                                       Sender<AudioBlock> blocks,
                                                       std::shared_ptr<Counter> dropped,
                                                       const MakeErrorState& make_error_state,
                                                       const std::string& device_name) {
    if (!config.format) return unusable_format(config);
    auto state = std::make_shared<InputCallbackState>(
        InputCallbackState{std::move(blocks), std::move(dropped), config.channels});
    InputDataFn data = with_sample_format(*config.format, [&](auto tag) -> InputDataFn {
        constexpr SampleFormat F = decltype(tag)::value;
        return [state](const void* buffer, size_t samples) {
            try {
                input_callback<F>(*state, static_cast<const SampleType<F>*>(buffer), samples);
            } catch (...) {
                // An allocation that failed loses this block, like a full channel.
                note_caught("a sound input's callback");
                state->dropped->fetch_add(1);
            }
        };
    });
    return device.build_input_stream(config, std::move(data),
                                     error_fn(make_error_state, "input", device_name));
}

// Explicit instantiations for every sample format, since the template bodies live only in this
// file.
#define CORVANE_INSTANTIATE(fmt)                                                                   \
    template void input_callback<SampleFormat::fmt>(InputCallbackState&,                           \
                                                    const SampleType<SampleFormat::fmt>*, size_t); \
    template OutputWaiting output_callback<SampleFormat::fmt>(                                     \
        OutputCallbackState&, SampleType<SampleFormat::fmt>*, size_t, const OutputTimes&);
CORVANE_INSTANTIATE(I8)
CORVANE_INSTANTIATE(I16)
CORVANE_INSTANTIATE(I24)
CORVANE_INSTANTIATE(I32)
CORVANE_INSTANTIATE(I64)
CORVANE_INSTANTIATE(U8)
CORVANE_INSTANTIATE(U16)
CORVANE_INSTANTIATE(U24)
CORVANE_INSTANTIATE(U32)
CORVANE_INSTANTIATE(U64)
CORVANE_INSTANTIATE(F32)
CORVANE_INSTANTIATE(F64)
#undef CORVANE_INSTANTIATE

}  // namespace corvane
