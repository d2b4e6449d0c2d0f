#pragma once
// SSTV modes as the page describes them in its JSON mode tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>

namespace corvane::sstv {

enum class SegmentKind { Sync, Tone, Pixels };

// Index order matters: the decoder keeps one line list per channel.
enum class PixelChannel { R = 0, G, B, Y, Y2, U, V };
inline constexpr int kChannelCount = 7;

enum class Colour { rgb, yuv };

struct ScanSegment {
    SegmentKind kind = SegmentKind::Sync;
    double ms = 0;
    double hz = 0;                           // Tone only
    PixelChannel channel = PixelChannel::R;  // Pixels only
};

using Layout = std::vector<ScanSegment>;

struct SstvMode {
    std::string name;
    std::vector<Layout> layouts;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t lines_per_scan = 1;
    double lead_in_ms = 0;
    double scan_ms = 0;
    double sync_offset_ms = 0;
    double sync_ms = 0;
    Colour colour = Colour::rgb;
    std::uint8_t vis = 0;

    std::int64_t scans() const { return height / lines_per_scan; }
};

// Parses the mode tables; failures come wrapped in
// "The SSTV mode tables could not be read: {}".
Result<std::vector<SstvMode>> parse_mode_tables(std::string_view text);

// Parses the whole table, then picks the first mode with exactly this name.
Result<SstvMode> find_mode(std::string_view text, std::string_view name);

}  // namespace corvane::sstv
