// read_wav on any bytes: a result or a message, never more samples than bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = corvane::read_wav(std::span<const uint8_t>(data, size));
    if (r.ok()) {
        if (r->samples.size() * 2 > size) std::abort();
    } else if (r.error().empty()) {
        std::abort();
    }
    return 0;
}
