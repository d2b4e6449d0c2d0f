#pragma once
// FX.25: the code table with its correlation tags, and frame extraction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace afsk {

struct Fx25Code {
    uint8_t tag_number;  // 0x01..0x0B
    uint64_t tag;        // sent least significant bit first
    uint16_t n;
    uint16_t k;
};

// The eleven codes, Tag_01 to Tag_0B, in table order.
const std::array<Fx25Code, 11>& fx25_codes();
// "RS(n,k)".
std::string fx25_code_name(const Fx25Code& code);

// The AX.25 frame (without FCS) carried in the first k bytes of a block, if any.
std::optional<std::vector<uint8_t>> extract_frame(const uint8_t* data, size_t k);

}  // namespace afsk
