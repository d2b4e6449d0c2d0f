#pragma once
// Port-name order and Bluetooth address text, shared by the port list, the
// page-load cleanup and the Bluetooth LE commands.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Digit-aware key of a port name: ttyUSB2 before ttyUSB10.
struct NaturalKey {
    std::string prefix;   // upper-cased, without the trailing digits
    uint64_t number = 0;  // the trailing digits; 0 when none or too long for 64 bits
    std::string whole;    // the whole name upper-cased

    // Byte order of the prefixes, then the numbers, then the whole texts.
    friend bool operator<(const NaturalKey& a, const NaturalKey& b);
    friend bool operator==(const NaturalKey& a, const NaturalKey& b) = default;
};

NaturalKey natural_key(std::string_view name);

using BtAddress = std::array<uint8_t, 6>;

// Twelve hex digits, "-" and ":" anywhere, blanks around; nothing otherwise.
std::optional<BtAddress> parse_bt_address(std::string_view text);

// "00:1A:7D:DA:71:13".
std::string bt_address_text(const BtAddress& address);

}  // namespace corvane
