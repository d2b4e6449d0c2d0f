#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

using Bytes = std::vector<uint8_t>;

// Standard padded base64 (RFC 4648), as every byte payload crosses to the page.
std::string encode_base64(std::span<const uint8_t> bytes);

// The same written to `out`, which holds encoded_size(bytes.size()) chars.
void encode_base64_to(std::span<const uint8_t> bytes, char* out);
constexpr size_t encoded_size(size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Strict decoding: canonical padding, zero leftover bits, no whitespace.
// Failure: the decoder's own text ("Invalid symbol {}, offset {}.",
// "Invalid input length: {}", "Invalid last symbol {}, offset {}.", "Invalid padding").
Result<Bytes> decode_base64(std::string_view text);

// decode_base64 for a command's payload. Failure: "invalid base64: {reason}".
Result<Bytes> decode_payload(std::string_view text);

// The same two written to `out`, which has room for decoded_capacity(text.size())
// bytes; they answer how many they wrote.
constexpr size_t decoded_capacity(size_t chars) {
    return chars / 4 * 3;
}
Result<size_t> decode_base64_to(std::string_view text, uint8_t* out);
Result<size_t> decode_payload_to(std::string_view text, uint8_t* out);

}  // namespace corvane
