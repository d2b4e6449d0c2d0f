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

// A block on the air is its k data bytes followed by its n - k check bytes.
// The check bytes are those of the full 255-byte code over the data bytes
// followed by zeros up to that code's data size; the zeros are not sent.
// This is how every FX.25 station lays out a shortened block.

// Fills block[k..n-1] with the check bytes of block[0..k-1].
void fx25_parity(const Fx25Code& code, uint8_t* block);
// Corrects an n-byte block in place; erasures are byte positions in the block.
// Returns the corrected byte count, or -1 when the block cannot be corrected
// (its contents are then undefined).
int fx25_correct(const Fx25Code& code, uint8_t* block, const int* erasures, int erasure_count);

// The AX.25 frame (without FCS) carried in the first k bytes of a block, if any.
std::optional<std::vector<uint8_t>> extract_frame(const uint8_t* data, size_t k);

}  // namespace afsk
