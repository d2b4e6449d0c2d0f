#pragma once
// WAV files for the host, the signal libraries and their tools: reading any
// PCM or float file (first channel), whole 16-bit mono files, and a
// streaming 16-bit mono writer whose header is written when it finishes.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

struct WavAudio {
    std::vector<float> samples;  // the first channel
    uint32_t rate = 0;
};

// Whole-file bytes to the first channel's samples and the rate: 16-, 24- and
// 32-bit PCM and 32-bit float, any channel count.
Result<WavAudio> read_wav(std::span<const uint8_t> bytes);
// Reads the file and then read_wav; a file that cannot be read gives
// "could not read {}: {}".
Result<WavAudio> read_wav_file(const std::string& path);

// The 44-byte header of 16-bit mono PCM holding data_bytes of samples.
std::array<uint8_t, 44> wav16_header(uint32_t rate, uint32_t data_bytes);
// A sample as written: limited to -1..1, times 32767, cut toward zero.
int16_t wav16_sample(float x);
// A complete 16-bit mono WAV file; sizes beyond the 32-bit fields are cut there.
std::vector<uint8_t> encode_wav16(std::span<const float> samples, uint32_t rate);
// Writes encode_wav16 to a file; the failure is "could not write {}: {}".
Result<void> write_wav16_file(const std::string& path, std::span<const float> samples,
                              uint32_t rate);

// How a streaming writer makes its file.
struct WavWriterOptions {
    // While written: a header with zero sizes; otherwise 44 zero bytes, so an
    // unfinished file shows as one.
    bool header_first = false;
    // Finishing also flushes the file to the device.
    bool sync = false;
    mode_t permissions = 0666;
    // The system's text for an errno value; strerror's when none.
    std::string (*error_text)(int errnum) = nullptr;
};

// A 16-bit mono file written as it goes; the sizes in the header come from
// the low 32 bits of the sample count. Dropping it finishes it, ignoring an error.
class WavWriter {
  public:
    WavWriter(WavWriter&&) noexcept = default;
    WavWriter& operator=(WavWriter&&) noexcept;
    ~WavWriter();

    const std::string& path() const { return path_; }
    uint64_t samples() const { return samples_; }
    uint32_t rate() const { return rate_; }
    bool closed() const { return file_ == nullptr; }

  private:
    friend Result<WavWriter> create_wav(const std::string& path, uint32_t rate,
                                        const WavWriterOptions& options);
    friend Result<void> append_samples(WavWriter& writer, std::span<const int16_t> samples);
    friend Result<void> finish_wav(WavWriter& writer);
    friend void abandon_wav(WavWriter& writer);

    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    WavWriter(std::string path, std::FILE* file, uint32_t rate, const WavWriterOptions& options);
    Error system_error() const;

    std::string path_;
    std::vector<unsigned char> scratch_;
    std::unique_ptr<std::FILE, Closer> file_;
    uint64_t samples_ = 0;
    uint32_t rate_ = 0;
    WavWriterOptions options_;
};

// Creates (or empties) the file; a failure is the system's text.
Result<WavWriter> create_wav(const std::string& path, uint32_t rate,
                             const WavWriterOptions& options = {});
// Appends samples; "the recording is closed" once finished.
Result<void> append_samples(WavWriter& writer, std::span<const int16_t> samples);
// Appends samples converted as wav16_sample does.
Result<void> append_samples(WavWriter& writer, std::span<const float> samples);
// Writes the header and closes the file; a second finish answers success.
Result<void> finish_wav(WavWriter& writer);
// Closes the file as it is, header unwritten.
void abandon_wav(WavWriter& writer);

}  // namespace corvane
