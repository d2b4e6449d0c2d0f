/*
 * Builds the serial port list from udev's terminal devices and tells how that list sees a single
 * device number. list_serial_ports enumerates the tty subsystem and filters each device through
 * listable. classify then sets the kind and reads the USB or Bluetooth details, and
 * order_serial_ports sorts the result and drops repeated paths. tty_listing runs the same listable
 * test on one device reached through its /sys/dev/char link, so the opener's check and the list
 * agree. serial_port_json turns one entry into the page's nine keys, with null for each missing
 * detail.
 */
#include "serial/port_list.hpp"

#include <libudev.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/os_error.hpp"
#include "core/udev_ptr.hpp"

namespace corvane {
namespace {

// The attribute text as udev gives it, untrimmed; nothing when the attribute is absent.
std::optional<std::string> attr(udev_device* dev, const char* name) {
    const char* v = udev_device_get_sysattr_value(dev, name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<uint16_t> hex_id(udev_device* dev, const char* name) {
    const char* v = udev_device_get_sysattr_value(dev, name);
    if (!v) return std::nullopt;
    // Trailing newlines and spaces are cut before parsing base 16: "04d8\n" gives 0x04D8, while an
    // empty text, "4d8x" or a value above 0xFFFF gives nothing.
    std::string_view text(v);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    uint16_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return out;
}

bool starts_with(const char* s, std::string_view prefix) {
    // A null name is never a match, so a device without a sysname never counts as rfcomm.
    return s && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// The legacy 8250 driver makes ports for every possible UART; a port whose
// type it could not find is not there.
bool phantom_uart(udev_device* tty, udev_device* parent) {
    const char* driver = udev_device_get_driver(parent);
    if (!driver || std::strcmp(driver, "serial8250") != 0) return false;
    const char* type = udev_device_get_sysattr_value(tty, "type");
    // A missing type, or one that atoi reads as 0 (non-numeric text included), marks the port as
    // phantom.
    return !type || std::atoi(type) == 0;
}

// Serial hardware, USB and Bluetooth ports: consoles, virtual terminals,
// /dev/tty and /dev/ptmx have no parent; a bound rfcomm port has one only
// while connected.
bool listable(udev_device* tty) {
    // A device without a /dev node cannot be opened, so it is dropped before its parent is looked
    // at.
    if (!udev_device_get_devnode(tty)) return false;
    udev_device* parent = udev_device_get_parent(tty);
    if (!parent) return starts_with(udev_device_get_sysname(tty), "rfcomm");
    return !phantom_uart(tty, parent);
}

enum class Classified { Keep, Skip };

// Only an rfcomm port whose address parses to six zero bytes is Skipped; every other device is
// Kept with whatever details could be read.
Classified classify(udev_device* tty, SerialPortInfo& info, const BluetoothNameLookup& names) {
    const char* sysname = udev_device_get_sysname(tty);
    // A connected rfcomm port sits under its Bluetooth adapter, which may be a USB device.
    if (starts_with(sysname, "rfcomm")) {
        info.kind = "bluetooth";
        auto text = attr(tty, "address");
        // An unreadable or malformed address still keeps the port as "bluetooth", only without an
        // address or a name.
        if (!text) return Classified::Keep;
        auto address = parse_bt_address(*text);
        if (!address) return Classified::Keep;
        if (std::all_of(address->begin(), address->end(), [](uint8_t b) { return b == 0; }))
            return Classified::Skip;
        info.bt_address = bt_address_text(*address);
        // An empty lookup function leaves bt_name unset.
        if (names) info.bt_name = names(*address);
        return Classified::Keep;
    }
    // Both ids of the nearest USB device ancestor must parse; otherwise the port falls back to
    // "other" even though it sits under USB.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (usb) {
        auto vid = hex_id(usb, "idVendor");
        auto pid = hex_id(usb, "idProduct");
        if (vid && pid) {
            info.kind = "usb";
            info.vendor_id = vid;
            info.product_id = pid;
            info.serial_number = attr(usb, "serial");
            info.manufacturer = attr(usb, "manufacturer");
            info.product = attr(usb, "product");
            return Classified::Keep;
        }
    }
    info.kind = "other";
    return Classified::Keep;
}

}  // namespace

nlohmann::ordered_json serial_port_json(const SerialPortInfo& p) {
    // Maps an empty optional to JSON null, so every key is written whether or not it has a value.
    auto opt = [](const auto& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    };
    nlohmann::ordered_json j;
    j["port"] = p.port;
    j["kind"] = p.kind;
    j["vendorId"] = opt(p.vendor_id);
    j["productId"] = opt(p.product_id);
    j["serialNumber"] = opt(p.serial_number);
    j["manufacturer"] = opt(p.manufacturer);
    j["product"] = opt(p.product);
    j["btAddress"] = opt(p.bt_address);
    j["btName"] = opt(p.bt_name);
    return j;
}

// Trims the C-locale blanks at both ends: "  Sensor\n" gives "Sensor", and " \t" gives nothing.
std::optional<std::string> bt_name_text(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

void order_serial_ports(std::vector<SerialPortInfo>& ports) {
    std::vector<std::pair<NaturalKey, SerialPortInfo>> keyed;
    keyed.reserve(ports.size());
    for (auto& p : ports)
        keyed.emplace_back(natural_key(p.port), std::move(p));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ports.clear();
    for (auto& [key, p] : keyed)
        if (ports.empty() || ports.back().port != p.port) ports.push_back(std::move(p));
}

TtyListing tty_listing(dev_t number) {
    // The device's own folder, read from its number's link (as the opener's
    // other checks read it, and as a test's mock sysfs answers).
    const std::string link = fmt::format("/sys/dev/char/{}:{}", major(number), minor(number));
    char target[1024];
    // readlink does not NUL-terminate, so n carries the length; a missing link, as for a
    // pseudo-terminal with no sysfs entry, answers Unknown.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return TtyListing::Unknown;
    // The relative target is joined and normalized, e.g.
    // "../../devices/platform/serial8250/tty/ttyS1" becomes
    // "/sys/devices/platform/serial8250/tty/ttyS1".
    const std::filesystem::path syspath =
        (std::filesystem::path("/sys/dev/char") / std::string(target, static_cast<size_t>(n)))
            .lexically_normal();
    UdevPtr<udev> u(udev_new());
    if (!u) return TtyListing::Unknown;
    UdevPtr<udev_device> tty(udev_device_new_from_syspath(u.get(), syspath.c_str()));
    if (!tty) return TtyListing::Unknown;
    const char* subsystem = udev_device_get_subsystem(tty.get());
    // A character device from another subsystem is not a terminal the list could show.
    if (!subsystem || std::strcmp(subsystem, "tty") != 0) return TtyListing::Unknown;
    return listable(tty.get()) ? TtyListing::Listed : TtyListing::NotListed;
}

Result<std::vector<SerialPortInfo>> list_serial_ports(const BluetoothNameLookup& names) {
    // Cleared so that a udev_new failure which sets no errno is reported as ENOMEM.
    errno = 0;
    UdevPtr<udev> u(udev_new());
    if (!u)
        return fail(
            fmt::format("failed to list serial ports: {}", os_error_text(errno ? errno : ENOMEM)));
    UdevPtr<udev_enumerate> e(udev_enumerate_new(u.get()));
    if (!e) return fail(fmt::format("failed to list serial ports: {}", os_error_text(ENOMEM)));
    // These udev calls return a negative errno, hence -r in the message.
    int r = udev_enumerate_add_match_subsystem(e.get(), "tty");
    if (r >= 0) r = udev_enumerate_scan_devices(e.get());
    if (r < 0) return fail(fmt::format("failed to list serial ports: {}", os_error_text(-r)));

    std::vector<SerialPortInfo> ports;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        UdevPtr<udev_device> tty(
            udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        // A device that went away between the scan and this lookup is skipped.
        if (!tty) continue;
        if (!listable(tty.get())) continue;
        SerialPortInfo info;
        info.port = udev_device_get_devnode(tty.get());
        if (classify(tty.get(), info, names) == Classified::Keep) ports.push_back(std::move(info));
    }
    order_serial_ports(ports);
    return ports;
}

}  // namespace corvane
