#pragma once
// 16-bit mono PCM WAV files whose header is written when the writer finishes;
// until then the first 44 bytes are zero.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <corvane/result.hpp>

namespace corvane::sstv {

class WavWriter {
  public:
    WavWriter(WavWriter&&) noexcept = default;
    WavWriter& operator=(WavWriter&&) noexcept;
    ~WavWriter();  // finishes, ignoring an error

    const std::string& path() const { return path_; }
    std::uint64_t samples() const { return samples_; }
    std::uint32_t rate() const { return rate_; }
    bool closed() const { return file_ == nullptr; }

  private:
    friend Result<WavWriter> create_wav(const std::string& path, std::uint32_t rate);
    friend Result<void> append_samples(WavWriter& writer, std::span<const std::int16_t> samples);
    friend Result<void> finish_wav(WavWriter& writer);

    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    WavWriter(std::string path, std::FILE* file, std::uint32_t rate);

    std::string path_;
    std::vector<unsigned char> scratch_;
    std::unique_ptr<std::FILE, Closer> file_;
    std::uint64_t samples_ = 0;
    std::uint32_t rate_ = 0;
};

Result<WavWriter> create_wav(const std::string& path, std::uint32_t rate);
Result<void> append_samples(WavWriter& writer, std::span<const std::int16_t> samples);
Result<void> finish_wav(WavWriter& writer);

// The 44-byte header for `samples` samples at `rate` (sizes from the low 32 bits).
std::vector<unsigned char> wav_header(std::uint64_t samples, std::uint32_t rate);

}  // namespace corvane::sstv
