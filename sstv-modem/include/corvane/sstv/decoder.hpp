#pragma once
// Turns the FM demodulator's frequency track into pictures: VIS and sync-chain
// detection, per-scan sync search, slant fit and line decoding.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/sstv/filters.hpp"
#include "corvane/sstv/mode.hpp"
#include "corvane/sstv/store.hpp"

namespace corvane::sstv {

enum class PictureState { receiving, complete, signal_lost, interrupted };

// How scans are placed and their pixels next to an edge read. The receiver
// reads `chosen`; the others are the earlier readings, kept so that the bench
// can set them side by side.
enum class ScanReading {
    // Placed by the sync's end; edge pixels mended where the sync pulses show a
    // steady track; where they show a noisy one, still read from their own
    // sound, smoothed towards the pixels beyond the edge's smear only where
    // they differ from them by no more than the noise.
    chosen,
    // Placed by the sync search alone; edge pixels as measured, those next to a
    // sync from the nearest pixel beyond.
    plain,
    // Placed by the sync's end; edge pixels always mended.
    placed,
    // Between plain and placed by how steady the sync pulses are.
    trusted,
};

struct SyncPulse {
    double position;
    double width;
    double hz;
};

// How far the edge pixels of the lines last read in noise stood out from the
// pixels beyond the edge's smear (Hz), newest line first.
struct EdgeLeans {
    std::int64_t row = -1;  // the newest line's
    std::vector<std::vector<float>> lines;
};

struct Picture {
    std::vector<std::uint32_t> pixels;  // 0xAARRGGBB, row by row
    std::shared_ptr<const SstvMode> mode;
    std::uint64_t lines_done = 0;
    double slant_ppm = 0;
    double mistune_hz = 0;
    std::uint64_t syncs_found = 0;
    double ms_after_end = 0;
    bool from_vis = false;
    PictureState state = PictureState::receiving;
    std::vector<double> scan_positions;
    // Per channel, per picture line: the line's values on the 0..255 scale, or
    // empty when that line has not been read for that channel.
    std::array<std::vector<std::vector<float>>, kChannelCount> lines;
    double nominal_scan = 0;
    double intercept = 0;
    double slope = 0;
    std::uint64_t next_scan = 0;
    double last_good_position = 0;
    std::int64_t last_good_scan = -1;
    std::int64_t last_matched_scan = -1;
    std::uint64_t good_syncs = 0;
    bool announced = false;
    ScanReading reading = ScanReading::chosen;
    // The scans delivered, once the picture ends (-1 before): no sync is read
    // beyond them, as what follows the last may be silence or noise.
    std::int64_t scans_kept = -1;
    // Per channel, for the edge pixels of the lines that follow.
    std::array<EdgeLeans, kChannelCount> edge_leans;
    // Per row, its first and last pixel as composed, how far the track was
    // too noisy to mend them (0 steady, 1 noisy), and by how much the rows
    // beside may differ from them and still smooth them.
    struct EdgeRow {
        std::uint32_t left = 0, right = 0;
        float noisy = 0, bound = 0;
    };
    std::vector<EdgeRow> edge_rows;
};

// Reads the pixel tones of scan k into the picture's lines and composes the
// rows the scan completes. `scratch` is reused between calls.
void decode_scan(const FrequencyStore& store, double spm, Picture& picture, std::uint64_t k,
                 std::vector<float>& scratch);

// Called by the decoder as a picture is started, read and ended.
struct PictureHooks {
    std::function<void(const Picture&)> announce;
    std::function<void(const Picture&)> progress;
    std::function<void(Picture&)> finish;  // the picture may be moved out
};

struct Receiving {
    std::string mode_name;
    std::uint64_t lines_done;
    std::int64_t height;
};

class Decoder {
  public:
    // `out_rate` is the FM demodulator's output rate.
    Decoder(const std::vector<SstvMode>& modes, double out_rate, PictureHooks hooks = {});

    void set_locked(std::optional<SstvMode> mode);
    // For pictures started from now on.
    void set_reading(ScanReading reading) { reading_ = reading; }
    void append(std::span<const FmOutput> outputs);
    void step();
    void finish_current(PictureState outcome);
    std::optional<Receiving> receiving() const;

    const FrequencyStore& store() const { return store_; }
    double spm() const { return spm_; }

  private:
    struct Found {
        std::shared_ptr<const SstvMode> mode;
        double start;
        double mistune;
    };
    enum class Follow { wait, ended };

    std::optional<Found> vis_scan();
    std::optional<Found> sync_scan();
    std::optional<Found> chain_test(const SyncPulse& pulse);
    void start_picture(const Found& found, bool from_vis);
    Follow follow();
    void slant_fit(Picture& picture) const;
    void drop_picture();
    void finish_picture(PictureState outcome);
    void resume_after(double end_position);
    void trim();

    std::vector<std::shared_ptr<const SstvMode>> modes_;
    std::map<int, std::shared_ptr<const SstvMode>> modes_by_vis_;
    std::shared_ptr<const SstvMode> locked_;
    FrequencyStore store_;
    double spm_;
    double out_rate_;
    double vis_position_ = 0;
    double run_first_ = 0;
    double run_last_ = 0;
    double run_best_margin_ = 0;
    std::int32_t run_best_code_ = -1;
    std::uint32_t run_count_ = 0;
    double run_mistune_sum_ = 0;
    double sync_position_ = 0;
    bool in_pulse_ = false;
    double pulse_start_ = 0;
    std::deque<SyncPulse> pulses_;
    std::optional<Picture> picture_;
    PictureHooks hooks_;
    std::vector<float> scratch_;
    std::vector<double> scores_;
    ScanReading reading_ = ScanReading::chosen;
};

}  // namespace corvane::sstv
