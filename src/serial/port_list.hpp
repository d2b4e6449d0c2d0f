#pragma once
// The serial port list: terminal devices from udev, with the USB details of
// an adapter and the address and name of a Bluetooth serial link.

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>
#include "serial/names.hpp"

namespace corvane {

struct SerialPortInfo {
    std::string port;  // the device path
    std::string kind;  // "usb", "bluetooth" or "other"
    std::optional<uint16_t> vendor_id;
    std::optional<uint16_t> product_id;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> bt_address;
    std::optional<std::string> bt_name;
};

// The nine keys, always present, in the page's order.
nlohmann::ordered_json serial_port_json(const SerialPortInfo& info);

// A Bluetooth device's name, or nothing when it has none (or only blanks).
using BluetoothNameLookup = std::function<std::optional<std::string>(const BtAddress&)>;

// A device name trimmed of white space; nothing when only blanks remain.
std::optional<std::string> bt_name_text(std::string_view name);

// The name BlueZ knows for the address; nothing when BlueZ is absent.
std::optional<std::string> bluez_device_name(const BtAddress& address);

// Blocks (udev and D-Bus); run it on the blocking pool.
// Failure: "failed to list serial ports: {}".
Result<std::vector<SerialPortInfo>> list_serial_ports(
    const BluetoothNameLookup& names = bluez_device_name);

enum class TtyListing {
    Listed,     // a port the list shows
    NotListed,  // a terminal device the list leaves out: a console, /dev/tty, /dev/ptmx
    Unknown     // udev has no terminal device of that number (a pseudo-terminal)
};
// How the list sees the terminal device with this character device number.
TtyListing tty_listing(dev_t number);

// Stable natural order by port, then only the first of equal names.
void order_serial_ports(std::vector<SerialPortInfo>& ports);

}  // namespace corvane
