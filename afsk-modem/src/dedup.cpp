/*
 * Remembers recent frames in arrival order so that repeats can be recognised. An entry matches
 * equal bytes while it is unexpired or within the caller's window of its arrival. The oldest
 * entries are dropped by age or once there are more than kCapacity.
 */
#include "afsk/dedup.hpp"

namespace afsk {

void DuplicateFilter::prune(int64_t now, int64_t span) {
    while (!entries_.empty() && entries_.front().expires_at < now - span)
        entries_.pop_front();
}

bool DuplicateFilter::seen(const std::vector<uint8_t>& bytes, int64_t now, int64_t window) const {
    for (const Entry& e : entries_) {
        if (e.bytes == bytes && (e.expires_at >= now || e.seen_at >= now - window)) return true;
    }
    return false;
}

bool DuplicateFilter::mark_fx25(const std::vector<uint8_t>& bytes, int64_t now, int64_t window) {
    for (Entry& e : entries_) {
        if (e.bytes == bytes && (e.expires_at >= now || e.seen_at >= now - window)) {
            // Returns true only the first time a live entry is flagged as FX.25. Later FX.25
            // copies and unknown frames return false.
            if (e.fx25) return false;
            e.fx25 = true;
            return true;
        }
    }
    return false;
}

void DuplicateFilter::remember(const std::vector<uint8_t>& bytes, int64_t now, int64_t window,
                               bool fx25) {
    entries_.push_back(Entry{bytes, now, now + window, fx25});
    while (entries_.size() > kCapacity)
        entries_.pop_front();
}

}  // namespace afsk
