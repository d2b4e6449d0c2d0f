#pragma once
// RIFF/WAVE reading (first channel, as 32-bit floats) and 16-bit mono writing.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <corvane/result.hpp>

namespace afsk {

using corvane::Error;
using corvane::Result;

struct WavAudio {
    std::vector<float> samples;
    uint32_t rate = 0;
};

// The invalid-data error of the reader.
Error wav_error(std::string message);

// Whole-file bytes to the first channel's samples and the rate.
Result<WavAudio> read_wav(std::span<const uint8_t> bytes);
// Reads the file and then read_wav; a file that cannot be read gives
// "could not read {}: {}".
Result<WavAudio> read_wav_file(const std::string& path);

// The 44-byte header of 16-bit mono PCM holding data_bytes of samples.
std::array<uint8_t, 44> wav16_header(uint32_t rate, uint32_t data_bytes);
// A sample as written: limited to -1..1, times 32767, cut toward zero.
int16_t wav16_sample(float x);
// A complete 16-bit mono WAV file.
std::vector<uint8_t> encode_wav16(std::span<const float> samples, uint32_t rate);
// Writes encode_wav16 to a file; the failure is "could not write {}: {}".
Result<bool> write_wav16_file(const std::string& path, std::span<const float> samples,
                              uint32_t rate);

}  // namespace afsk
