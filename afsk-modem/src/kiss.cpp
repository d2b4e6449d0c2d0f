/*
 * Turns a KISS byte stream into frames and back. KissReader::read keeps its state between calls,
 * so a frame may arrive split over several calls, and bytes before the first FEND are skipped.
 * apply_kiss_frames then collects data frames and applies parameter commands to a KissParams.
 * kiss_encode_data wraps one frame as a port 0 data frame.
 */
#include "afsk/kiss.hpp"

namespace afsk {

// Clearing in_frame_ skips every byte up to the next FEND.
void KissReader::discard() {
    buffer_.clear();
    in_frame_ = false;
    escaped_ = false;
}

void KissReader::read(std::span<const uint8_t> bytes, std::vector<KissFrame>& out) {
    for (uint8_t b : bytes) {
        if (b == kFend) {
            // Back-to-back FENDs leave the buffer empty and yield no frame.
            if (in_frame_ && !buffer_.empty()) {
                KissFrame f;
                // The type byte splits into port and command: 0x21 gives port 2, command 1.
                f.port = static_cast<uint8_t>(buffer_[0] >> 4);
                f.command = static_cast<uint8_t>(buffer_[0] & 0x0F);
                f.payload.assign(buffer_.begin() + 1, buffer_.end());
                out.push_back(std::move(f));
            }
            buffer_.clear();
            in_frame_ = true;
            escaped_ = false;
            continue;
        }
        if (!in_frame_) continue;
        if (escaped_) {
            escaped_ = false;
            if (b == kTfend) {
                b = kFend;
            } else if (b == kTfesc) {
                b = kFesc;
            } else {
                // An escape followed by any other byte drops the whole frame.
                discard();
                continue;
            }
        } else if (b == kFesc) {
            escaped_ = true;
            continue;
        }
        // The limit counts unescaped bytes, the type byte included.
        if (buffer_.size() >= kMaxFrame) {
            discard();
            continue;
        }
        buffer_.push_back(b);
    }
}

std::vector<std::vector<uint8_t>> apply_kiss_frames(const std::vector<KissFrame>& frames,
                                                    KissParams& params) {
    std::vector<std::vector<uint8_t>> data;
    for (const KissFrame& f : frames) {
        uint32_t* field = nullptr;
        switch (f.command) {
            case 0:
                if (!f.payload.empty()) data.push_back(f.payload);
                continue;
            case 1:
                field = &params.txdelay;
                break;
            case 2:
                field = &params.persistence;
                break;
            case 3:
                field = &params.slot_time;
                break;
            case 4:
                field = &params.txtail;
                break;
            default:
                continue;
        }
        // Only the first payload byte counts; an empty payload leaves the parameter unchanged.
        if (!f.payload.empty()) *field = f.payload[0];
    }
    return data;
}

std::vector<uint8_t> kiss_encode_data(std::span<const uint8_t> frame) {
    std::vector<uint8_t> out;
    out.reserve(frame.size() + 8);
    out.push_back(kFend);
    // Type byte 0x00 means port 0, data command.
    out.push_back(0x00);
    for (uint8_t b : frame) {
        if (b == kFend) {
            out.push_back(kFesc);
            out.push_back(kTfend);
        } else if (b == kFesc) {
            out.push_back(kFesc);
            out.push_back(kTfesc);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(kFend);
    return out;
}

}  // namespace afsk
