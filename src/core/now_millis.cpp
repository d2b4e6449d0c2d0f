/*
 * Converts wall-clock instants to milliseconds since the epoch, clamping instants before it to 0
 * instead of wrapping the unsigned result.
 */
#include "core/now_millis.hpp"

namespace corvane {

uint64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t now_millis() {
    return millis_since_epoch(std::chrono::system_clock::now());
}

}  // namespace corvane
