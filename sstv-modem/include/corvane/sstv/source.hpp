#pragma once
// Pull-style sources of 32-bit float samples, chained into a transmission.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvane::sstv {

class SampleSource {
  public:
    virtual ~SampleSource() = default;
    // Writes samples at the start of `buffer` (never empty) and gives how many,
    // or nothing (the end mark) once the source has nothing more, for good.
    virtual std::optional<std::size_t> fill(std::span<float> buffer) = 0;
};

class SilenceSource final : public SampleSource {
  public:
    explicit SilenceSource(std::int64_t count) : remaining_(count) {}
    std::optional<std::size_t> fill(std::span<float> buffer) override;

  private:
    std::int64_t remaining_;
};

class ChainSource final : public SampleSource {
  public:
    explicit ChainSource(std::vector<std::unique_ptr<SampleSource>> sources)
        : sources_(std::move(sources)) {}
    std::optional<std::size_t> fill(std::span<float> buffer) override;

  private:
    std::vector<std::unique_ptr<SampleSource>> sources_;
    std::size_t current_ = 0;
};

}  // namespace corvane::sstv
