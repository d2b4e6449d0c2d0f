#pragma once
// The arithmetic of p-persistent channel access (the waiting is the host's).

#include <cstdint>

#include "afsk/profile.hpp"

namespace afsk {

// The generator's seed: nanoseconds since 1970 with the lowest bit set, or 1
// for a clock before 1970.
uint64_t channel_seed(int64_t nanoseconds_since_1970);

// Advances the xorshift state and gives the draw r (bits 24..31 of the state).
uint8_t channel_draw(uint64_t& state);

// One slot's decision on a clear channel: transmit now when r <= persistence.
bool channel_transmit_now(uint64_t& state, uint32_t persistence);

// The slot in milliseconds: slot_time x 10 ms within 10..500 ms.
uint32_t channel_slot_ms(uint32_t slot_time);

// How many busy limits a profile waits for a clear channel (3 for hf300).
uint32_t channel_busy_factor(const ModemProfile& profile);

}  // namespace afsk
