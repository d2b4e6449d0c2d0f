// Arbitrary audio blocks through the FM demodulator and the SSTV decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::sstv;
    static const std::vector<SstvMode> modes = sstv_test::fixture_modes();
    if (size < 2) return 0;
    static constexpr std::uint32_t kRates[] = {8000, 11025, 12000, 44100, 48000, 1000, 96000};
    const std::uint32_t rate = kRates[data[0] % 7];
    const std::size_t block = 1 + data[1] * 37;
    data += 2;
    size -= 2;
    // Samples are raw floats, so NaN, infinities and huge values all occur.
    std::vector<float> samples(size / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(float));
    FmDemodulator demod(rate);
    Decoder decoder(modes, demod.out_rate(), PictureHooks{});
    std::vector<FmOutput> out;
    for (std::size_t i = 0; i < samples.size(); i += block) {
        out.clear();
        demod.process(std::span(samples).subspan(i, std::min(block, samples.size() - i)), out);
        decoder.append(out);
        decoder.step();
    }
    decoder.finish_current(PictureState::interrupted);
    return 0;
}
