/*
 * Sources fill a float buffer and report how many samples they wrote, or nothing once exhausted. A
 * chain source drains its sources in order.
 */
#include <algorithm>

#include "corvane/sstv/source.hpp"

namespace corvane::sstv {

std::optional<std::size_t> SilenceSource::fill(std::span<float> buffer) {
    if (remaining_ <= 0) return std::nullopt;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size()));
    std::fill_n(buffer.begin(), n, 0.0f);
    remaining_ -= static_cast<std::int64_t>(n);
    return n;
}

std::optional<std::size_t> ChainSource::fill(std::span<float> buffer) {
    while (current_ < sources_.size()) {
        // A source that reports nothing is skipped for good. A source that reports a count, even
        // zero, ends this call.
        if (auto n = sources_[current_]->fill(buffer)) return n;
        ++current_;
    }
    return std::nullopt;
}

}  // namespace corvane::sstv
