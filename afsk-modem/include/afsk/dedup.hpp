#pragma once
// The last delivered frames, so that a frame several decoders (or a repeat
// shortly after) find is delivered once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace afsk {

class DuplicateFilter {
  public:
    static constexpr size_t kCapacity = 32;

    struct Entry {
        std::vector<uint8_t> bytes;
        int64_t seen_at;
        int64_t expires_at;
        bool fx25 = false;  // an FX.25 block brought it, first or after a plain reading
    };

    // Drops entries from the oldest end while they expired more than span ago.
    void prune(int64_t now, int64_t span);
    bool seen(const std::vector<uint8_t>& bytes, int64_t now, int64_t window) const;
    void remember(const std::vector<uint8_t>& bytes, int64_t now, int64_t window,
                  bool fx25 = false);
    // For an FX.25 copy of a frame already seen: marks the entry and is true
    // unless an FX.25 copy had marked it before.
    bool mark_fx25(const std::vector<uint8_t>& bytes, int64_t now, int64_t window);

    size_t size() const { return entries_.size(); }

  private:
    std::deque<Entry> entries_;
};

}  // namespace afsk
