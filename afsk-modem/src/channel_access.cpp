/*
 * Random and timing helpers for channel access: a xorshift generator decides for each slot whether
 * to transmit, and slot length and a busy factor are derived from settings.
 */
#include "afsk/channel_access.hpp"

#include <algorithm>

namespace afsk {

uint64_t channel_seed(int64_t ns) {
    if (ns < 0) return 1;
    // The seed is forced odd, and so nonzero, because a xorshift state of zero stays zero.
    return static_cast<uint64_t>(ns) | 1;
}

uint8_t channel_draw(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<uint8_t>((x >> 24) & 0xFF);
}

bool channel_transmit_now(uint64_t& state, uint32_t persistence) {
    // A persistence of 255 always transmits.
    return channel_draw(state) <= persistence;
}

uint32_t channel_slot_ms(uint32_t slot_time) {
    const uint64_t ms = static_cast<uint64_t>(slot_time) * 10;
    return static_cast<uint32_t>(std::clamp<uint64_t>(ms, 10, 500));
}

uint32_t channel_busy_factor(const ModemProfile& profile) {
    return profile.name == "hf300" ? 3 : 1;
}

}  // namespace afsk
