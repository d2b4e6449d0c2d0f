// Edge pixels in noise: each pixel within the smear of either edge is read from
// its own sound, mended. Where that reading stands out from the three pixels
// beyond the smear by less than the noise, the difference is mostly noise and
// the median of those three smooths it away; where it stands out clearly (a
// light frame by a dark picture), it is kept; where the noise is too heavy for
// either to be told, the pixel keeps its own reading.

#include "edges.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane/numeric.hpp"

namespace corvane::sstv {
namespace {

// How far an edge pixel's own reading must stand out from the pixels beyond
// the smear to be kept, in multiples of the spread inside sync pulses over the
// square root of the samples in one pixel (the noise of one pixel's mean).
constexpr double kStandOut = 5;
// The same for the median of how far an edge pixel stands out on this line and
// on the lines just above in its colour, in multiples of the noise and of the
// mending's error (below), and how many lines that median takes: in noise the
// median varies far less than one line's reading, but the mending's error is
// alike on every line. A click spoils one line's reading, not the median, so
// here the noise is the spread's alone, without the clicks' share.
constexpr double kLinesStandOut = 4.5, kLinesMendStandOut = 3.5;
constexpr std::size_t kStandOutLines = 5;
// A frame runs down the whole picture: the median over up to this many lines
// varies less again, about as the inverse square root of the lines it takes,
// so a steady stand-out too small for the few lines' bound is told from noise
// there. The mending's error does not shrink so, and over many lines it is
// most of what a plain picture's edge stands out by: it counts for more. The
// few lines' test stays for what runs down only a few lines (lettering).
constexpr std::size_t kSteadyLines = 31;
constexpr double kSteadyMendStandOut = 6;
// Further in than the outermost pixel, the many lines' test keeps a pixel only
// where it stands out by at least this share of what the outermost one does:
// a frame that wide, not the smear of a thinner frame's pixel, which leans
// alike down the lines too.
constexpr double kWideShare = 0.6;
// An edge pixel's mended reading is off by about this share of how far the
// mending moved it, even without noise: the smear it undoes lies where the
// sender's tone changes fell, and those fall on whole samples of its sound.
constexpr double kMendError = 0.12;
// About the most a picture stands out by at its edge (Hz): black to white, and
// a little over, as the mending overshoots. Where the bounds above pass it, no
// picture stands out far enough to be told from noise.
constexpr double kSwingHz = 900;

// The share of a reading kept when it stands out by d against a bound b.
double kept(double d, double b) {
    const double d4 = d * d * d * d, b4 = b * b * b * b;
    return d4 + b4 > 0 ? d4 / (d4 + b4) : 1.0;
}

float median(float a, float b, float c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

void read_edges(std::span<float> plain, std::span<float> mended, const EdgeLine& line,
                std::int64_t row, EdgeLeans& above) {
    const auto width = static_cast<std::int64_t>(plain.size());
    const std::int64_t guard = line.guard;
    float* p = plain.data();
    const float lead = median(p[guard], p[guard + 1], p[guard + 2]);
    const std::int64_t last = width - guard - 1;
    const float tail = median(p[last], p[last - 1], p[last - 2]);
    const double sp = line.spread_hz;
    const double clicks = std::max(1.0, sp / kClickHz);
    const double steady = sp / std::sqrt(std::max(1.0, line.samples));
    const double noise = steady * clicks * clicks;
    // A frame or lettering at the edge stands out alike on the lines above,
    // where noise does not: the median over a few lines varies far less than
    // one line's reading, so where it stands out the pixel is kept even if
    // this line's reading alone does not.
    const auto sides = static_cast<std::size_t>(2 * guard);
    if (!(row > above.row && row - above.row <= 2) ||
        (!above.lines.empty() && above.lines.front().size() != sides))
        above.lines.clear();
    std::vector<float> lean(sides);
    const std::size_t known = above.lines.size() + 1;
    const bool stacked = known >= kStandOutLines;
    // The longest odd run of lines known, up to kSteadyLines.
    const std::size_t steady_lines =
        std::min(known, kSteadyLines) - (std::min(known, kSteadyLines) + 1) % 2;
    const double fewer =
        std::sqrt(static_cast<double>(kStandOutLines) / static_cast<double>(steady_lines));
    // The median of how far pixel `at` stood out on this line and the lines above.
    auto median_lean = [&](std::size_t at, std::size_t count) {
        float v[kSteadyLines];
        v[0] = lean[at];
        for (std::size_t q = 1; q < count; ++q)
            v[q] = above.lines[q - 1][at];
        std::nth_element(v, v + count / 2, v + count);
        return static_cast<double>(v[count / 2]);
    };
    // The many lines' test is made only beside a porch or separator tone.
    // Beside a sync, read well off its tone in heavy noise, or beside another
    // colour's pixels, mended too, the mending's error leans an edge pixel
    // alike down the lines, and the long median would keep that.
    struct Side {
        bool steady;
        double outermost = 0;  // what the outermost pixel stands out by there
    };
    Side first{line.tone_before}, second{line.tone_after};
    // Where the pixel i from an edge is, on either side.
    auto at_of = [&](std::int64_t i, bool right) {
        const auto at = static_cast<std::size_t>(i);
        return right ? sides - 1 - at : at;
    };
    // How far every edge pixel stands out on this line, and its median over
    // the many lines, before any is read: a block of pixels is judged whole.
    std::vector<double> many_of(sides, 0.0), moved_of(sides, 0.0);
    for (std::int64_t i = 0; i < guard; ++i) {
        for (const bool right : {false, true}) {
            const std::int64_t x = right ? width - 1 - i : i;
            const std::size_t at = at_of(i, right);
            lean[at] = static_cast<float>(static_cast<double>(mended[x]) - (right ? tail : lead));
            moved_of[at] = std::fabs(kMendError * (static_cast<double>(mended[x]) - p[x]));
        }
    }
    if (stacked) {
        for (std::size_t at = 0; at < sides; ++at)
            many_of[at] = median_lean(at, steady_lines);
    }
    // A frame several pixels wide stands out alike on each of them, and the
    // mean over a block of them from the edge in varies less than one pixel's
    // reading, as the noise of a longer stretch of sound does: Robot modes'
    // short colour-difference pixels stand out by less than one pixel's noise
    // even over many lines. A block counts only as far as each of its pixels
    // stands out like the outermost one. Beside a sync it does not count for
    // the outermost pixel, which the mending's error leans alike down the
    // lines there (a block with it leans with it), and beside another
    // colour's pixels not at all: the mending's error leans their whole
    // block alike.
    auto by_block = [&](std::int64_t i, bool right, bool beside_tone, bool beside_sync) {
        const double outer = many_of[at_of(0, right)];
        if (!stacked || outer == 0 || !(beside_tone || (beside_sync && i > 0))) return 0.0;
        double best = 0, moved = moved_of[at_of(0, right)];
        for (std::int64_t j = 1; j < guard; ++j) {
            const std::size_t aj = at_of(j, right);
            if (!(many_of[aj] / outer >= kWideShare)) break;
            moved = std::max(moved, moved_of[aj]);
            if (j < i) continue;
            float v[kSteadyLines];
            for (std::size_t q = 0; q < steady_lines; ++q) {
                double sum = 0;
                for (std::int64_t k = 0; k <= j; ++k) {
                    const std::size_t ak = at_of(k, right);
                    sum += q == 0 ? lean[ak] : above.lines[q - 1][ak];
                }
                v[q] = static_cast<float>(sum / static_cast<double>(j + 1));
            }
            std::nth_element(v, v + steady_lines / 2, v + steady_lines);
            const double pixels = static_cast<double>(j + 1);
            const double bound = std::sqrt(
                kLinesStandOut * kLinesStandOut * steady * steady * fewer * fewer / pixels +
                kSteadyMendStandOut * kSteadyMendStandOut * moved * moved);
            best = std::max(best, kept(v[steady_lines / 2], bound));
        }
        return best;
    };
    // Nothing known follows the last scan, though the mending took the next
    // scan's first tone to: there the last pixels are read from the lines
    // above only, what they stand out by as well as whether, clean or not.
    auto read = [&](std::int64_t x, std::size_t at, float smooth, bool alone, Side& side,
                    bool outermost, double block) {
        double d = static_cast<double>(mended[x]) - smooth;
        const double moved = kMendError * (static_cast<double>(mended[x]) - p[x]);
        const double bound = kStandOut * std::sqrt(noise * noise + moved * moved);
        const double lines = std::sqrt(kLinesStandOut * kLinesStandOut * steady * steady +
                                       kLinesMendStandOut * kLinesMendStandOut * moved * moved);
        double keep = alone ? kept(d, bound) : 0.0;
        if (stacked) {
            const double few = median_lean(at, kStandOutLines);
            const double many = many_of[at];
            const double steady_bound =
                std::sqrt(kLinesStandOut * kLinesStandOut * steady * steady * fewer * fewer +
                          kSteadyMendStandOut * kSteadyMendStandOut * moved * moved);
            if (outermost) side.outermost = many;
            const bool wide =
                outermost || (side.outermost != 0 && many / side.outermost >= kWideShare);
            const double by_few = kept(few, lines);
            const double by_many = side.steady && wide ? kept(many, steady_bound) : 0.0;
            keep = std::max({keep, by_few, by_many, block});
            if (!alone) d = std::max(by_many, block) > by_few ? many : few;
        }
        // As far as neither the line's nor the few lines' bound would keep
        // even the widest stand-out, the tests cannot tell a frame from noise:
        // the pixel is read from its own sound then, mended, or at an open end
        // as measured, never from the pixels beyond the smear. On the first
        // lines, before the lines' test has its lines, its bound still says
        // how noisy the track is. (The many lines' bound tells a steady frame,
        // not how noisy one line is.)
        const double judged = smooth + keep * d;
        const double heard = alone ? mended[x] : p[x];
        const double trusted = kept(kSwingHz, std::min(bound, lines));
        return static_cast<float>(trusted * judged + (1 - trusted) * heard);
    };
    for (std::int64_t i = 0; i < guard; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const double block_first = by_block(i, false, line.tone_before, line.sync_before);
        const double block_second = by_block(i, true, line.tone_after, line.sync_after);
        p[i] = read(i, at, lead, true, first, i == 0, block_first);
        p[width - 1 - i] =
            read(width - 1 - i, sides - 1 - at, tail, !line.open_end, second, i == 0, block_second);
        // However clean the track, the mended reading is not taken back there.
        if (line.open_end) mended[width - 1 - i] = p[width - 1 - i];
    }
    above.lines.insert(above.lines.begin(), std::move(lean));
    if (above.lines.size() >= kSteadyLines) above.lines.pop_back();
    above.row = row;
}

void smooth_edge_columns(Picture& picture, std::int64_t lo, std::int64_t hi, float noisy,
                         float bound) {
    const std::int64_t width = picture.mode->width, height = picture.mode->height;
    auto& rows = picture.edge_rows;
    rows.resize(static_cast<std::size_t>(height));
    std::uint32_t* px = picture.pixels.data();
    for (std::int64_t r = lo; r <= std::min(hi, height - 1); ++r)
        rows[r] = {px[r * width], px[r * width + width - 1], noisy, bound};
    auto across = [](std::uint32_t above, std::uint32_t own, std::uint32_t below, float noisy,
                     float bound) {
        const double bound4 = std::pow(static_cast<double>(bound), 4);
        std::uint32_t out = 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
            auto part = [&](std::uint32_t p) { return static_cast<double>((p >> shift) & 0xFF); };
            const double mine = part(own);
            double sum = 2 * mine, weights = 2;
            for (std::uint32_t other : {above, below}) {
                const double d = part(other) - mine;
                const double d4 = d * d * d * d;
                const double w = d4 + bound4 > 0 ? bound4 / (d4 + bound4) : 1.0;
                sum += w * part(other);
                weights += w;
            }
            out |= to_byte(mine + noisy * (sum / weights - mine)) << shift;
        }
        return out;
    };
    // A row is smoothed once the rows either side of it are composed.
    for (std::int64_t q = std::max<std::int64_t>(1, lo - 1); q < hi && q + 1 < height; ++q) {
        const Picture::EdgeRow& above = rows[q - 1];
        const Picture::EdgeRow& own = rows[q];
        const Picture::EdgeRow& below = rows[q + 1];
        if (above.left == 0 || own.left == 0 || below.left == 0 || !(own.noisy > 0)) continue;
        px[q * width] = across(above.left, own.left, below.left, own.noisy, own.bound);
        px[q * width + width - 1] =
            across(above.right, own.right, below.right, own.noisy, own.bound);
    }
}

std::uint32_t to_byte(double value) {
    return static_cast<std::uint32_t>(std::clamp(saturating_round<int>(value), 0, 255));
}

}  // namespace corvane::sstv
