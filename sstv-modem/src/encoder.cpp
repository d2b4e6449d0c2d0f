/*
 * Turns a packed RGB picture into SSTV sound. refill queues tones, each a length in ms and a
 * frequency: first the VIS header, then one scan per call. fill plays that queue as a
 * phase-continuous sine at the given sample rate and calls refill whenever the queue runs dry.
 * lines_done and sound_ms report progress and total length from the same counters and mode data.
 */
#include "corvane/sstv/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane::sstv {

// Studio-range BT.601 weights: black gives 16 and white about 235, while U and V centre on 128.
double rgb_to_y(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return 16.0 + (65.738 * r + 129.057 * g + 25.064 * b) / 256.0;
}
double rgb_to_u(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return 128.0 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256.0;
}
double rgb_to_v(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return 128.0 + (112.439 * r - 94.154 * g - 18.285 * b) / 256.0;
}

Result<Encoder> Encoder::create(SstvMode mode, std::vector<std::uint32_t> pixels, double rate) {
    // Pixels are row-major, width times height; any other count is refused so channel_value can
    // index by row and column.
    if (pixels.size() != static_cast<std::uint64_t>(mode.width * mode.height)) {
        return fail("picture is not " + std::to_string(mode.width) + "x" +
                    std::to_string(mode.height));
    }
    return Encoder(std::move(mode), std::move(pixels), rate);
}

Encoder::Encoder(SstvMode mode, std::vector<std::uint32_t> pixels, double rate)
    : mode_(std::move(mode)), pixels_(std::move(pixels)), rate_(rate), vis_(mode_.vis) {}

std::uint64_t Encoder::lines_done() const {
    // While tones are still queued, the last scan refilled is still playing, so it is not counted.
    // For example, next_scan_ 3 with tones queued counts 2 scans, which is 4 lines at two lines
    // per scan, capped at the height.
    const std::int64_t k = tones_.empty() ? 0 : 1;
    const std::int64_t scans_taken =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(next_scan_) - k);
    return static_cast<std::uint64_t>(std::min(mode_.height, scans_taken * mode_.lines_per_scan));
}

double Encoder::sound_ms() const {
    // 910 ms is the header refill queues: 300+10+300+30 ms, then seven data bits, parity and stop
    // at 30 ms each.
    return static_cast<double>(mode_.scans()) * mode_.scan_ms + 910.0 + mode_.lead_in_ms;
}

double Encoder::channel_value(PixelChannel channel, std::int64_t x, std::int64_t scan,
                              std::int64_t line) const {
    auto pixel = [&](std::int64_t row) {
        // Rows past the bottom repeat the last row, for Y2 and paired chroma reading the row
        // below.
        const std::uint32_t p = pixels_[std::min(row, mode_.height - 1) * mode_.width + x];
        struct Rgb {
            std::uint8_t r, g, b;
        };
        return Rgb{static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                   static_cast<std::uint8_t>(p)};
    };
    auto chroma = [&](double (*convert)(std::uint8_t, std::uint8_t, std::uint8_t)) {
        auto one = [&](std::int64_t row) {
            const auto c = pixel(row);
            return convert(c.r, c.g, c.b);
        };
        // With two lines per scan, the chroma is the mean of the scan's two rows.
        if (mode_.lines_per_scan == 2) return (one(line) + one(line + 1)) / 2;
        if (mode_.layouts.size() == 2) {
            // Both scans of a pair take the mean of rows e and e+1, where e is the scan rounded
            // down to even: scans 4 and 5 both read rows 4 and 5.
            const std::int64_t e = scan & ~std::int64_t{1};
            return (one(e) + one(e + 1)) / 2;
        }
        return one(line);
    };
    switch (channel) {
        case PixelChannel::R:
            return pixel(line).r;
        case PixelChannel::G:
            return pixel(line).g;
        case PixelChannel::B:
            return pixel(line).b;
        case PixelChannel::Y: {
            const auto c = pixel(line);
            return rgb_to_y(c.r, c.g, c.b);
        }
        case PixelChannel::Y2: {
            const auto c = pixel(line + 1);
            return rgb_to_y(c.r, c.g, c.b);
        }
        case PixelChannel::U:
            return chroma(rgb_to_u);
        case PixelChannel::V:
            return chroma(rgb_to_v);
    }
    return 0;
}

bool Encoder::refill() {
    if (!header_done_) {
        header_done_ = true;
        tones_.push_back({300, 1900});
        tones_.push_back({10, 1200});
        tones_.push_back({300, 1900});
        tones_.push_back({30, 1200});
        int ones = 0;
        // VIS bits go out least significant first, 1100 Hz for one and 1300 Hz for zero; the next
        // bit makes the count of ones even.
        for (int b = 0; b < 7; ++b) {
            const int bit = (vis_ >> b) & 1;
            ones += bit;
            tones_.push_back({30, bit ? 1100.0 : 1300.0});
        }
        tones_.push_back({30, ones % 2 ? 1100.0 : 1300.0});
        tones_.push_back({30, 1200});
        if (mode_.lead_in_ms > 0) tones_.push_back({mode_.lead_in_ms, 1200});
        return true;
    }
    if (next_scan_ >= static_cast<std::uint64_t>(mode_.scans())) return false;
    const std::int64_t s = static_cast<std::int64_t>(next_scan_++);
    const Layout& layout = mode_.layouts[s % static_cast<std::int64_t>(mode_.layouts.size())];
    const std::int64_t line = s * mode_.lines_per_scan;
    for (const ScanSegment& seg : layout) {
        switch (seg.kind) {
            case SegmentKind::Sync:
                tones_.push_back({seg.ms, 1200});
                break;
            case SegmentKind::Tone:
                tones_.push_back({seg.ms, seg.hz});
                break;
            case SegmentKind::Pixels: {
                const double ms = seg.ms / static_cast<double>(mode_.width);
                for (std::int64_t x = 0; x < mode_.width; ++x) {
                    const double v = channel_value(seg.channel, x, s, line);
                    // Each pixel gets an equal share of the segment; value 0 maps to 1500 Hz and
                    // 255 to 2300 Hz.
                    tones_.push_back({ms, 1500.0 + v * 800.0 / 255.0});
                }
                break;
            }
        }
    }
    return true;
}

std::optional<std::size_t> Encoder::fill(std::span<float> buffer) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    std::size_t written = 0;
    for (float& out : buffer) {
        // tone_end_ keeps fractional sample positions, so tones that are not whole samples long do
        // not drift; 30 ms at 44100 Hz ends 1323 samples later.
        if (static_cast<double>(sample_index_) >= tone_end_) {
            if (tones_.empty() && !refill()) {
                // nullopt only when the sound had already ended before this call; a part-filled
                // buffer returns its count.
                if (written == 0) return std::nullopt;
                return written;
            }
            const Tone tone = tones_.front();
            tones_.pop_front();
            freq_ = tone.hz;
            tone_end_ += tone.ms * rate_ / 1000.0;
            // A tone shorter than the gap to the next sample is skipped over.
            while (static_cast<double>(sample_index_) >= tone_end_) {
                if (tones_.empty() && !refill()) {
                    if (written == 0) return std::nullopt;
                    return written;
                }
                const Tone next = tones_.front();
                tones_.pop_front();
                freq_ = next.hz;
                tone_end_ += next.ms * rate_ / 1000.0;
            }
        }
        // The phase carries over tone changes, so the frequency steps without a jump in the wave.
        phase_ += two_pi * freq_ / rate_;
        if (phase_ > two_pi) phase_ -= two_pi;
        out = static_cast<float>(std::sin(phase_) * amplitude_);
        ++sample_index_;
        ++written;
    }
    return written;
}

}  // namespace corvane::sstv
