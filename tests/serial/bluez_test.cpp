// Bluetooth names from a mock BlueZ; run by with_bus.sh, which adds the devices.

#include <gtest/gtest.h>

#include "serial/port_list.hpp"

namespace corvane {
namespace {

TEST(BluezNames, TheNameBlueZKnowsTrimmedOrNone) {
    const std::pair<BtAddress, std::optional<std::string>> cases[] = {
        {{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}, "TH-D74"},
        {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, std::nullopt},  // a blank name
        {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, std::nullopt},  // not known
    };
    for (const auto& [address, want] : cases)
        EXPECT_EQ(bluez_device_name(address), want) << bt_address_text(address);
}

}  // namespace
}  // namespace corvane
