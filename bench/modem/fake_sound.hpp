#pragma once
// The modem benchmarks' sound: a fake backend with a microphone and speakers,
// both the defaults, installed for the whole process.

#include <memory>

#include "sound/fake_backend.hpp"

namespace corvane {

inline std::shared_ptr<FakeBackend> use_fake_sound() {
    auto fake = std::make_shared<FakeBackend>();
    FakeEndpoint mic;
    mic.id = "mic";
    mic.description = "Microphone";
    mic.flow = Flow::Capture;
    FakeEndpoint spk;
    spk.id = "spk";
    spk.description = "Speakers";
    spk.flow = Flow::Render;
    fake->set_endpoints({mic, spk});
    fake->set_default(Flow::Capture, "mic");
    fake->set_default(Flow::Render, "spk");
    use_sound_backend(fake);
    return fake;
}

}  // namespace corvane
