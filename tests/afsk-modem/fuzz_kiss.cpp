// KISS input of any shape: frames, parameters and re-encoding stay consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "afsk/burst.hpp"
#include "afsk/kiss.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    afsk::KissReader reader;
    afsk::KissParams params;
    // Split the input in two calls so that frames crossing calls are covered.
    const size_t half = size / 2;
    auto frames = reader.read(std::span<const uint8_t>(data, half));
    reader.read(std::span<const uint8_t>(data + half, size - half), frames);
    const auto payloads = afsk::apply_kiss_frames(frames, params);
    for (const auto& f : frames) {
        if (f.payload.size() + 1 > afsk::KissReader::kMaxFrame) std::abort();
        afsk::KissReader again;
        const auto back = again.read(afsk::kiss_encode_data(f.payload));
        if (back.size() != 1 || back[0].payload != f.payload || back[0].command != 0) std::abort();
    }
    if (params.txdelay > 255 || params.persistence > 255) std::abort();
    // The burst bits of what was read, plain and FX.25 (small frames only, to stay quick).
    std::vector<std::vector<uint8_t>> small;
    for (const auto& p : payloads) {
        if (p.size() <= 300) small.push_back(p);
    }
    if (!small.empty()) {
        (void)afsk::burst_bits(small, params, afsk::vhf1200(), 0);
        (void)afsk::burst_bits(small, params, afsk::vhf1200(), 32);
    }
    return 0;
}
