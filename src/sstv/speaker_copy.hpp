#pragma once
// The speaker copy: received (or sent) audio played on a second output.

namespace corvane {

class SpeakerCopy {
  public:
    SpeakerCopy() = default;
    SpeakerCopy(const SpeakerCopy&) = delete;
    SpeakerCopy& operator=(const SpeakerCopy&) = delete;
    virtual ~SpeakerCopy() = default;
};

}  // namespace corvane
