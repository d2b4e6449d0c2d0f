#pragma once
// The audio layer on libpulse (PulseAudio, and PipeWire through its pulse
// server): sinks and sources by their names, streams with small explicit
// buffers on one threaded main loop.

#include <memory>

#include "sound/backend.hpp"

namespace corvane {

std::shared_ptr<AudioBackend> make_pulse_backend();

}  // namespace corvane
