#pragma once
// One picture to the audio of an SSTV transmission: VIS header, optional
// lead-in, then the scans, as one phase-continuous sine.

#include <cstdint>
#include <deque>
#include <vector>

#include <corvane/result.hpp>
#include "corvane/sstv/mode.hpp"
#include "corvane/sstv/source.hpp"

namespace corvane::sstv {

double rgb_to_y(std::uint8_t r, std::uint8_t g, std::uint8_t b);
double rgb_to_u(std::uint8_t r, std::uint8_t g, std::uint8_t b);
double rgb_to_v(std::uint8_t r, std::uint8_t g, std::uint8_t b);

struct Tone {
    double ms;
    double hz;
};

class Encoder final : public SampleSource {
  public:
    // `pixels` are 0xFFRRGGBB, row by row, exactly width x height of them.
    static Result<Encoder> create(SstvMode mode, std::vector<std::uint32_t> pixels, double rate);

    std::optional<std::size_t> fill(std::span<float> buffer) override;
    // Picture lines whose tones have all been taken from the queue.
    std::uint64_t lines_done() const;
    // Length of the whole sound in ms, known before any sample is taken.
    double sound_ms() const;

  private:
    Encoder(SstvMode mode, std::vector<std::uint32_t> pixels, double rate);
    bool refill();
    double channel_value(PixelChannel channel, std::int64_t x, std::int64_t scan,
                         std::int64_t line) const;

    SstvMode mode_;
    std::vector<std::uint32_t> pixels_;
    std::deque<Tone> tones_;
    double rate_;
    double amplitude_ = 0.7;
    std::uint64_t next_scan_ = 0;
    double tone_end_ = 0;
    double freq_ = 0;
    std::uint64_t sample_index_ = 0;
    double phase_ = 0;
    std::uint8_t vis_;
    bool header_done_ = false;
};

}  // namespace corvane::sstv
