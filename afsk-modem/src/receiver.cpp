#include "afsk/receiver.hpp"

#include <cmath>

#include "afsk/fx25.hpp"
#include "afsk/kiss.hpp"
#include "fatal.hpp"

namespace afsk {

Receiver::Receiver(const ModemConfig& config, uint32_t input_rate)
    : profile_(config.profile), input_rate_(input_rate) {
    if (config.front_ends.empty()) detail::programming_error("a receiver needs a front end");
    front_ends_.reserve(config.front_ends.size());
    for (const auto& fp : config.front_ends) {
        front_ends_.push_back(build_front_end(fp, profile_, config, input_rate));
    }
    const int64_t r = input_rate;
    dedup_span_ = static_cast<int64_t>(static_cast<double>(r) * 2040.0 / profile_.baud) + r / 2;
}

size_t Receiver::decoder_count() const {
    size_t n = 0;
    for (const auto& fe : front_ends_)
        n += fe.decoders.size();
    return n;
}

BlockResult Receiver::process_block(std::span<const float> block) {
    BlockResult result;
    const uint32_t d0 = frames_decoded_;
    found_.clear();
    found_front_end_.clear();
    for (size_t i = 0; i < front_ends_.size(); ++i) {
        feed_block(front_ends_[i], block.data(), block.size(), found_);
        found_front_end_.resize(found_.size(), i);
    }

    const int64_t now = samples_seen_;
    const int64_t r = input_rate_;
    for (size_t i = 0; i < found_.size(); ++i) {
        DeliveredFrame& f = found_[i];
        const FrontEnd& fe = front_ends_[found_front_end_[i]];
        const double est = offset_estimate(fe);
        int64_t window = r * 500 / 1000;
        if (f.fx25 != nullptr) {
            window +=
                static_cast<int64_t>(static_cast<double>(r) * 8.0 * f.fx25->n / profile_.baud);
        }
        recent_.prune(now, dedup_span_);
        if (recent_.seen(f.bytes, now, window)) continue;
        recent_.remember(f.bytes, now, window);
        ++frames_decoded_;
        if (f.repaired) ++frames_repaired_;
        if (f.fx25 != nullptr) {
            ++frames_fx25_;
            if (f.corrected >= 1) {
                ++frames_fx25_corrected_;
                result.note = "FX.25 " + fx25_code_name(*f.fx25) + " corrected " +
                              std::to_string(f.corrected) + " byte" + (f.corrected == 1 ? "" : "s");
            }
        }
        last_offset_hz_ = est;
        result.kiss.push_back(kiss_encode_data(f.bytes));
        result.frames.push_back(ReceivedFrame{std::move(f.bytes), found_front_end_[i], f.repaired,
                                              f.fx25, f.corrected, est});
    }

    samples_seen_ += static_cast<int64_t>(block.size());
    const int64_t now2 = samples_seen_;

    uint64_t activity = 0;
    for (const auto& fe : front_ends_)
        activity += fe.decoders[fe.centre].activity;
    if (activity != activity_total_) {
        activity_total_ = activity;
        busy_until_ = now2 + r * 300 / 1000;
    }

    uint64_t failures = 0;
    for (const auto& fe : front_ends_) {
        for (const auto& d : fe.decoders)
            failures += d.fcs_failures;
    }
    const uint64_t old = fcs_total_;
    fcs_total_ = failures;
    const int64_t h = static_cast<int64_t>(block.size()) + r / 2;
    if (frames_decoded_ > d0) {
        last_frame_at_ = now2;
        if (fcs_mark_ >= 0 && now2 - fcs_mark_ <= h) {
            if (fcs_errors_ > 0) --fcs_errors_;
            fcs_mark_ = -1;
        }
    } else if (failures != old && (last_frame_at_ < 0 || now2 - last_frame_at_ > h) &&
               now2 >= fcs_next_allowed_) {
        ++fcs_errors_;
        fcs_mark_ = now2;
        fcs_next_allowed_ = now2 + r / 2;
    }
    return result;
}

ReceiverStats Receiver::stats() const {
    ReceiverStats s;
    float level = 0.0f;
    for (const auto& fe : front_ends_) {
        // A NaN running maximum is replaced by the next level.
        if (std::isnan(level) || fe.signal_level > level) level = fe.signal_level;
    }
    s.signal_level = level;
    s.frames_decoded = frames_decoded_;
    s.fcs_errors = fcs_errors_;
    s.frames_repaired = frames_repaired_;
    s.frames_fx25_corrected = frames_fx25_corrected_;
    s.frames_fx25 = frames_fx25_;
    s.last_offset_hz = last_offset_hz_;
    s.channel_busy = channel_busy();
    return s;
}

}  // namespace afsk
