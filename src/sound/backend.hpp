#pragma once
// The audio-device layer the sound links are built on: enumerate endpoints,
// find the default and an endpoint by id, read a device's names and default
// configuration, and build input and output streams whose callbacks run on
// the layer's own threads. PulseBackend is the real one; FakeBackend lets
// tests drive the callbacks by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "sound/sample_format.hpp"

namespace corvane {

enum class Flow { Capture, Render };

struct StreamConfig {
    uint16_t channels = 0;
    uint32_t rate = 0;
    std::optional<SampleFormat> format;  // none: a format this layer cannot use
    std::string format_name;             // the layer's own name of the format
};

using MonoClock = std::chrono::steady_clock;

struct OutputTimes {
    MonoClock::time_point callback;  // when the callback was called
    MonoClock::time_point playback;  // when the buffer's first frame will be heard
};

enum class StreamErrorKind {
    Xrun,             // buffer underrun or overrun
    Underrun,         // the output ran out in the middle of the sound it was given
    RealtimeRefused,  // real-time scheduling refused for the audio thread
    Other,            // the stream has failed (device removed, server gone, ...)
};

struct StreamError {
    StreamErrorKind kind;
    std::string text;
};

// What an output's data callback has left after a buffer. A layer that keeps
// a buffer of its own may ask for waiting sound at once, so that a late
// wake-up of its thread does not leave the device without sound: all of it
// when no more can be added (a whole burst), a little ahead while a feeder
// still adds sound (which a stop must be able to cut short).
struct OutputWaiting {
    size_t samples = 0;  // samples (all channels) of sound already waiting
    bool open = false;   // a feeder may still add sound
};

// Interleaved samples in the stream's format; `samples` counts samples, not frames.
// Called with no buffer (null, 0 samples) when the server reports that the
// device has played further: an output that reports so is judged by these
// reports, not by what it hands over ahead of the device.
using OutputDataFn =
    std::function<OutputWaiting(void* data, size_t samples, const OutputTimes& times)>;
using InputDataFn = std::function<void(const void* data, size_t samples)>;
using StreamErrorFn = std::function<void(const StreamError& error)>;

// A built stream. Destroying it stops and closes it; no callback runs after
// the destructor has returned.
class AudioStream {
  public:
    virtual ~AudioStream() = default;
    virtual Result<void> play() = 0;
    // The stream's buffer length in frames.
    virtual uint32_t buffer_frames() const = 0;
};

// A found device. Output buffers handed to the data callback are already silent.
class AudioDevice {
  public:
    virtual ~AudioDevice() = default;
    virtual std::string id() const = 0;  // the endpoint id, without the host name
    virtual Flow flow() const = 0;
    virtual Result<std::string> description() const = 0;
    virtual std::string display_text() const = 0;
    // Fails for a device that does not play (Render) or record (Capture).
    virtual Result<StreamConfig> default_config(Flow flow) const = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                                     OutputDataFn data,
                                                                     StreamErrorFn error) = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                    InputDataFn data,
                                                                    StreamErrorFn error) = 0;
};

// A device looked up: null when there is none.
using FoundDevice = Result<std::shared_ptr<AudioDevice>>;

struct EndpointEntry {
    Result<std::string> id;
    Result<std::string> description;
    Flow flow;
};

class AudioBackend {
  public:
    virtual ~AudioBackend() = default;
    // Lower-case host name, the prefix of every device id text.
    virtual std::string host_name() const = 0;
    // Every active endpoint of both flows, in the system's order.
    virtual Result<std::vector<EndpointEntry>> endpoints() = 0;
    // The system's default device of a flow; null when there is none, a
    // failure when the system could not be asked.
    virtual FoundDevice default_device(Flow flow) = 0;
    // The active endpoint with exactly this id; null when there is none, a
    // failure when the system could not be asked.
    virtual FoundDevice find_endpoint(const std::string& id) = 0;
};

// The backend every sound operation uses; the PulseAudio one unless a test
// installed another.
std::shared_ptr<AudioBackend> sound_backend();
void use_sound_backend(std::shared_ptr<AudioBackend> backend);

}  // namespace corvane
