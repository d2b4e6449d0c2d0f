// Reading one scan's pixel tones into colour lines and RGB rows.

#include <algorithm>
#include <cmath>

#include "corvane/numeric.hpp"
#include "corvane/sstv/decoder.hpp"

namespace corvane::sstv {
namespace {

std::uint32_t to_byte(double value) {
    return static_cast<std::uint32_t>(std::clamp(saturating_round<int>(value), 0, 255));
}

std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return 0xFF000000u | r << 16 | g << 8 | b;
}

using Line = std::vector<float>;

const Line* line_of(const Picture& picture, PixelChannel channel, std::int64_t row) {
    const auto& lines = picture.lines[static_cast<int>(channel)];
    if (row < 0 || static_cast<std::size_t>(row) >= lines.size()) return nullptr;
    return lines[row].empty() ? nullptr : &lines[row];
}

void compose_yuv(Picture& picture, std::int64_t row, const Line* y, const Line* u, const Line* v) {
    if (y == nullptr) return;
    const std::int64_t width = picture.mode->width;
    std::uint32_t* out = picture.pixels.data() + row * width;
    for (std::int64_t x = 0; x < width; ++x) {
        const double uu = u != nullptr ? (*u)[x] : 128.0;
        const double vv = v != nullptr ? (*v)[x] : 128.0;
        const double e = ((*y)[x] - 16.0) * 298.082;
        const std::uint32_t r = to_byte((e + 408.583 * (vv - 128.0)) / 256.0);
        const std::uint32_t g =
            to_byte((e - 100.291 * (uu - 128.0) - 208.12 * (vv - 128.0)) / 256.0);
        const std::uint32_t b = to_byte((e + 516.411 * (uu - 128.0)) / 256.0);
        out[x] = pack(r, g, b);
    }
}

void compose_rows(Picture& picture, std::int64_t k) {
    const SstvMode& mode = *picture.mode;
    const std::int64_t width = mode.width;
    if (mode.colour == Colour::rgb) {
        const std::int64_t row = k * mode.lines_per_scan;
        const Line* r = line_of(picture, PixelChannel::R, row);
        const Line* g = line_of(picture, PixelChannel::G, row);
        const Line* b = line_of(picture, PixelChannel::B, row);
        std::uint32_t* out = picture.pixels.data() + row * width;
        for (std::int64_t x = 0; x < width; ++x) {
            out[x] =
                pack(r ? to_byte((*r)[x]) : 0, g ? to_byte((*g)[x]) : 0, b ? to_byte((*b)[x]) : 0);
        }
        return;
    }
    if (mode.lines_per_scan == 1) {
        auto chroma = [&](PixelChannel c) {
            const Line* own = line_of(picture, c, k);
            return own != nullptr ? own : line_of(picture, c, k ^ 1);
        };
        const Line* u = chroma(PixelChannel::U);
        const Line* v = chroma(PixelChannel::V);
        compose_yuv(picture, k, line_of(picture, PixelChannel::Y, k), u, v);
        // The even row of a pair gets its missing chroma once the odd row is in.
        if (k % 2 == 1) compose_yuv(picture, k - 1, line_of(picture, PixelChannel::Y, k - 1), u, v);
        return;
    }
    const Line* u = line_of(picture, PixelChannel::U, 2 * k);
    const Line* v = line_of(picture, PixelChannel::V, 2 * k);
    compose_yuv(picture, 2 * k, line_of(picture, PixelChannel::Y, 2 * k), u, v);
    compose_yuv(picture, 2 * k + 1, line_of(picture, PixelChannel::Y2, 2 * k + 1), u, v);
}

const Layout& choose_layout(const FrequencyStore& store, const SstvMode& mode, double s,
                            double clock) {
    if (mode.layouts.size() == 1) return mode.layouts[0];
    std::size_t best = 0;
    double best_error = 0;
    for (std::size_t i = 0; i < mode.layouts.size(); ++i) {
        double t = s;
        double error = 0;
        for (const ScanSegment& seg : mode.layouts[i]) {
            if (seg.kind == SegmentKind::Tone) {
                error += std::fabs(store.mean_hz(t, t + seg.ms * clock) - seg.hz);
            }
            t += seg.ms * clock;
        }
        if (i == 0 || error < best_error) {
            best = i;
            best_error = error;
        }
    }
    return mode.layouts[best];
}

}  // namespace

void decode_scan(const FrequencyStore& store, double spm, Picture& picture, std::uint64_t k,
                 std::vector<float>& scratch) {
    const SstvMode& mode = *picture.mode;
    const std::int64_t width = mode.width;
    const double clock = spm * picture.slope / picture.nominal_scan;
    const double s = picture.slope * static_cast<double>(k) + picture.intercept;
    const Layout& layout = choose_layout(store, mode, s, clock);
    const std::int64_t scan = static_cast<std::int64_t>(k);

    scratch.resize(static_cast<std::size_t>(width));
    double t = s;
    for (std::size_t idx = 0; idx < layout.size(); ++idx) {
        const ScanSegment& seg = layout[idx];
        if (seg.kind != SegmentKind::Pixels) {
            t += seg.ms * clock;
            continue;
        }
        const double px = seg.ms / static_cast<double>(width);
        const double span = px * clock;
        // Each pixel is the mean frequency over its own duration.
        for (std::int64_t x = 0; x < width; ++x) {
            const double a = t + px * static_cast<double>(x) * clock;
            scratch[x] = static_cast<float>((store.mean_hz(a, a + span) - 1500.0) * 255.0 / 800.0);
        }
        // Pixel tones within 0.6 ms of a sync pulse are not trusted.
        const std::int64_t guard = std::min(saturating_cast<std::int64_t>(0.6 / px), width / 4);
        if (guard > 0) {
            const ScanSegment& next =
                idx + 1 < layout.size() ? layout[idx + 1] : mode.layouts[0][0];
            if (next.kind == SegmentKind::Sync) {
                for (std::int64_t x = width - guard; x < width; ++x) {
                    scratch[x] = scratch[width - guard - 1];
                }
            }
            if (idx > 0 && layout[idx - 1].kind == SegmentKind::Sync) {
                for (std::int64_t x = 0; x < guard; ++x)
                    scratch[x] = scratch[guard];
            }
        }
        std::int64_t row = scan * mode.lines_per_scan;
        if (seg.channel == PixelChannel::Y2 && mode.lines_per_scan == 2) row = 2 * scan + 1;
        auto& line = picture.lines[static_cast<int>(seg.channel)][row];
        if (line.empty()) line.assign(static_cast<std::size_t>(width), 0.0f);
        if (width >= 3) {
            line[0] = scratch[0];
            line[width - 1] = scratch[width - 1];
            for (std::int64_t x = 1; x + 1 < width; ++x) {
                const float p = scratch[x - 1], c = scratch[x], n = scratch[x + 1];
                line[x] = std::max(std::min(p, c), std::min(std::max(p, c), n));
            }
        } else {
            std::copy(scratch.begin(), scratch.end(), line.begin());
        }
        t += seg.ms * clock;
    }
    compose_rows(picture, scan);
}

}  // namespace corvane::sstv
