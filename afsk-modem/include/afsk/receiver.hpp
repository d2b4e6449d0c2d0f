#pragma once
// The receive side of a modem: every front end and decoder over each sound
// block, one copy of each frame, the statistics and the channel-busy test.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "afsk/dedup.hpp"
#include "afsk/front_end.hpp"
#include "afsk/profile.hpp"

namespace afsk {

struct ReceivedFrame {
    std::vector<uint8_t> bytes;  // without FCS
    size_t front_end = 0;
    bool repaired = false;
    const Fx25Code* fx25 = nullptr;
    int corrected = 0;
    double offset_hz = 0.0;
};

struct BlockResult {
    std::vector<ReceivedFrame> frames;       // new frames, in delivery order
    std::vector<std::vector<uint8_t>> kiss;  // the same frames as KISS frames
    std::optional<std::string> note;         // an FX.25 correction note
};

struct ReceiverStats {
    float signal_level = 0.0f;
    uint32_t frames_decoded = 0;
    uint32_t fcs_errors = 0;
    uint32_t frames_repaired = 0;
    uint32_t frames_fx25_corrected = 0;
    uint32_t frames_fx25 = 0;
    std::optional<double> last_offset_hz;
    bool channel_busy = false;
};

// Not thread-safe: the host holds its core lock around process_block and the
// readers below. Capture, overrun notes and callbacks stay with the host.
class Receiver {
  public:
    Receiver(const ModemConfig& config, uint32_t input_rate);

    BlockResult process_block(std::span<const float> block);

    ReceiverStats stats() const;
    bool channel_busy() const { return samples_seen_ < busy_until_; }
    const ModemProfile& profile() const { return profile_; }
    uint32_t input_rate() const { return input_rate_; }
    int64_t samples_seen() const { return samples_seen_; }
    int64_t dedup_span() const { return dedup_span_; }
    const std::vector<FrontEnd>& front_ends() const { return front_ends_; }
    size_t decoder_count() const;

  private:
    ModemProfile profile_;
    uint32_t input_rate_;
    std::vector<FrontEnd> front_ends_;
    DuplicateFilter recent_;
    std::vector<DeliveredFrame> found_;
    std::vector<size_t> found_front_end_;
    std::optional<double> last_offset_hz_;
    int64_t samples_seen_ = 0;
    uint64_t activity_total_ = 0;
    int64_t busy_until_ = 0;
    int64_t dedup_span_ = 0;
    uint64_t fcs_total_ = 0;
    int64_t fcs_next_allowed_ = 0;
    int64_t fcs_mark_ = -1;
    int64_t last_frame_at_ = -1;
    uint32_t frames_decoded_ = 0;
    uint32_t frames_repaired_ = 0;
    uint32_t frames_fx25_corrected_ = 0;
    uint32_t frames_fx25_ = 0;
    uint32_t fcs_errors_ = 0;
};

}  // namespace afsk
