// Arbitrary audio blocks through the CW decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvane/cw/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static constexpr std::uint32_t kRates[] = {8000, 11025, 12000, 44100, 48000, 1000, 96000};
    // The first byte picks one of seven rates, and the second picks a block size from 1 to 9436
    // samples (1 + 255 × 37).
    const std::uint32_t rate = kRates[data[0] % 7];
    const std::size_t block = 1 + data[1] * 37;
    data += 2;
    size -= 2;
    // The remaining bytes are read as raw floats, and trailing bytes short of a whole float are
    // dropped.
    std::vector<float> samples(size / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(float));
    corvane::cw::CwDecoder decoder(rate, 300, 2500);
    for (std::size_t i = 0; i < samples.size(); i += block) {
        // min shortens the last block to what is left.
        decoder.process(std::span(samples).subspan(i, std::min(block, samples.size() - i)));
        (void)decoder.current_text();
    }
    (void)decoder.finish_text();
    return 0;
}
