/*
 * Checks the port-name ordering key, the sorting and de-duplication of the port list, the JSON
 * shape of one port, and the parsing and printing of Bluetooth addresses. natural_key splits a
 * name into its text before a trailing run of digits, upper-cased in a-z only, plus the value of
 * those digits and the whole name upper-cased. Keys compare in that order, so numbers sort by
 * value within one prefix. order_serial_ports sorts by this key, keeps equal keys in their input
 * order, and drops later entries whose port text repeats an earlier one exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "serial/names.hpp"
#include "serial/port_list.hpp"

namespace corvane {
namespace {

// A strict less-than over the keys. It is false both ways when two names differ only in case.
bool before(std::string_view a, std::string_view b) {
    return natural_key(a) < natural_key(b);
}

TEST(NaturalKey, SplitsTheTrailingNumber) {
    EXPECT_EQ(natural_key("com10"), (NaturalKey{"COM", 10, "COM10"}));
    EXPECT_EQ(natural_key("/dev/ttyUSB2"), (NaturalKey{"/DEV/TTYUSB", 2, "/DEV/TTYUSB2"}));
    // A name without trailing digits gets number 0.
    EXPECT_EQ(natural_key("COM"), (NaturalKey{"COM", 0, "COM"}));
    EXPECT_EQ(natural_key("18446744073709551615"),
              (NaturalKey{"", UINT64_MAX, "18446744073709551615"}));
    // A digit run too big for 64 bits gives number 0, and its digits still stay out of the prefix.
    EXPECT_EQ(natural_key("X18446744073709551616"), (NaturalKey{"X", 0, "X18446744073709551616"}));
    EXPECT_EQ(natural_key("Ä1"), (NaturalKey{"Ä", 1, "Ä1"})) << "only a-z are upper-cased";
}

// Each pair is checked in both directions. "COM01" and "COM1" tie on prefix and number, so the
// full text decides ('0' < '1'). "com3x" has no trailing digits, so its prefix is "COM3X", which
// sorts after "COM".
TEST(NaturalKey, Orders) {
    const std::pair<const char*, const char*> ordered[] = {
        {"COM2", "COM10"},
        {"COM9", "COM10"},
        {"COM", "COM0"},
        {"COM", "COM1"},
        {"COM01", "COM1"},
        {"COM99999999999999999999", "COM1"},  // too long for 64 bits: number 0
        {"12", "A"},
        {"/dev/rfcomm0", "/dev/ttyACM0"},
        {"/dev/ttyUSB2", "/dev/ttyUSB10"},
        {"COM3", "com3x"},
    };
    for (const auto& [a, b] : ordered) {
        EXPECT_TRUE(before(a, b)) << a << " < " << b;
        EXPECT_FALSE(before(b, a)) << b << " < " << a;
    }
    // "com3" and "COM3" have identical keys, so neither comes before the other.
    EXPECT_FALSE(before("com3", "COM3"));
    EXPECT_FALSE(before("COM3", "com3"));
}

TEST(PortList, OrderIsStableAndDropsExactRepeats) {
    std::vector<SerialPortInfo> ports;
    for (auto [name, kind] : {std::pair{"COM10", "usb"},
                              {"com3", "other"},
                              {"COM3", "usb"},
                              {"COM2", "other"},
                              {"COM3", "bluetooth"},
                              {"COM3", "other"}})
        ports.push_back({name, kind, {}, {}, {}, {}, {}, {}, {}});
    order_serial_ports(ports);
    std::vector<std::string> got;
    for (const auto& p : ports)
        got.push_back(p.port + "/" + p.kind);
    // COM3/bluetooth and COM3/other repeat COM3/usb exactly and are dropped. com3 differs in case,
    // so it is kept, and it stays ahead of COM3 because it came first.
    EXPECT_EQ(got, (std::vector<std::string>{"COM2/other", "com3/other", "COM3/usb", "COM10/usb"}));
}

// Absent optional fields are written as null. The keys come out in a fixed order, not sorted.
TEST(PortList, JsonHasTheNineKeysInOrder) {
    SerialPortInfo usb{"/dev/ttyUSB0", "usb", 1027, 24577, std::nullopt, "FTDI", "FT232R", {}, {}};
    EXPECT_EQ(serial_port_json(usb).dump(),
              R"({"port":"/dev/ttyUSB0","kind":"usb","vendorId":1027,"productId":24577,)"
              R"("serialNumber":null,"manufacturer":"FTDI","product":"FT232R","btAddress":null,)"
              R"("btName":null})");
}

// The parser needs exactly 12 hex digits. ':' and '-' may appear anywhere among them, and
// whitespace may surround them. It rejects 11 or 14 digits, a non-hex digit, empty text, inner
// spaces and a 0x prefix.
TEST(BtAddress, ParsesAndWrites) {
    const BtAddress want{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
    for (const char* text : {"00-1a-7d-da-71-13", "001A7DDA7113", "  00:1A:7D:DA:71:13\t",
                             "0:01a7dDA7:113-", "001A7DDA7113\n"}) {
        auto a = parse_bt_address(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(*a, want) << text;
    }
    for (const char* text : {"00:1A:7D:DA:71:1", "00:1A:7D:DA:71:13:00", "00:1A:7D:DA:71:1G", "",
                             "00 1A 7D DA 71 13", "0x1A7DDA7113"})
        EXPECT_FALSE(parse_bt_address(text)) << text;
    EXPECT_EQ(bt_address_text(want), "00:1A:7D:DA:71:13");
    // Each byte is written as two upper-case hex digits with leading zeros kept, for example 0x0a
    // becomes "0A" and 0 becomes "00".
    EXPECT_EQ(bt_address_text({0xff, 0xee, 0x0a, 0, 1, 0xb0}), "FF:EE:0A:00:01:B0");
}

}  // namespace
}  // namespace corvane
