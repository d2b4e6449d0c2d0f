#pragma once
// The audio layer on libpulse (PulseAudio, and PipeWire through its pulse
// server): sinks and sources by their names, streams with small explicit
// buffers on one threaded main loop.

#include <chrono>
#include <functional>
#include <memory>

#include "sound/backend.hpp"

namespace corvane {

// `server_wait` tells how long one call waits for the server (tests change
// it as they go); none: 3 s.
std::shared_ptr<AudioBackend> make_pulse_backend(
    std::function<std::chrono::milliseconds()> server_wait = nullptr);

}  // namespace corvane
