/*
 * Keeps one process-wide audio backend under a mutex. sound_backend builds the PulseAudio one on
 * first use unless use_sound_backend installed another.
 */
#include "sound/backend.hpp"

#include <mutex>

#include "sound/pulse_backend.hpp"

namespace corvane {

namespace {
std::mutex g_backend_mu;
std::shared_ptr<AudioBackend>& installed() {
    static std::shared_ptr<AudioBackend> backend;
    return backend;
}
}  // namespace

std::shared_ptr<AudioBackend> sound_backend() {
    std::lock_guard lock(g_backend_mu);
    if (!installed()) installed() = make_pulse_backend();
    return installed();
}

void use_sound_backend(std::shared_ptr<AudioBackend> backend) {
    std::lock_guard lock(g_backend_mu);
    // Installing null makes the next sound_backend call build a new PulseAudio backend.
    installed() = std::move(backend);
}

}  // namespace corvane
