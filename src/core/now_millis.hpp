#pragma once

#include <chrono>
#include <cstdint>

namespace corvane {

// Milliseconds since 1970 of a wall-clock instant; 0 for one before 1970.
uint64_t millis_since_epoch(std::chrono::system_clock::time_point t);

// The wall clock as milliseconds since 1970; 0 for a clock set before 1970.
uint64_t now_millis();

}  // namespace corvane
