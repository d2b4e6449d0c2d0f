#pragma once
// KISS framing: reading the host's byte stream, its parameter commands, and
// encoding received frames.

#include <cstdint>
#include <span>
#include <vector>

namespace afsk {

inline constexpr uint8_t kFend = 0xC0;
inline constexpr uint8_t kFesc = 0xDB;
inline constexpr uint8_t kTfend = 0xDC;
inline constexpr uint8_t kTfesc = 0xDD;

struct KissFrame {
    std::vector<uint8_t> payload;
    uint8_t port = 0;
    uint8_t command = 0;
};

// Transmit timing set by KISS commands (10 ms units, persistence in 1/256).
struct KissParams {
    uint32_t txdelay = 50;
    uint32_t persistence = 63;
    uint32_t slot_time = 10;
    uint32_t txtail = 3;
};

// Keeps a partly read frame from one call to the next.
class KissReader {
  public:
    static constexpr size_t kMaxFrame = 4096;  // command byte included

    // Appends the frames completed by these bytes to out.
    void read(std::span<const uint8_t> bytes, std::vector<KissFrame>& out);
    std::vector<KissFrame> read(std::span<const uint8_t> bytes) {
        std::vector<KissFrame> out;
        read(bytes, out);
        return out;
    }

  private:
    void discard();

    std::vector<uint8_t> buffer_;
    bool in_frame_ = false;
    bool escaped_ = false;
};

// Applies the frames in order: parameter commands change params, data frames
// with a payload are returned as the frames to send.
std::vector<std::vector<uint8_t>> apply_kiss_frames(const std::vector<KissFrame>& frames,
                                                    KissParams& params);

// A received AX.25 frame (without FCS) as a KISS data frame on port 0.
std::vector<uint8_t> kiss_encode_data(std::span<const uint8_t> frame);

}  // namespace afsk
