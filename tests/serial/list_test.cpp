// The port listing against a umockdev testbed. The program runs itself
// again under umockdev-wrapper, so that udev reads the testbed.

#include <gtest/gtest.h>
#include <umockdev.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "harness.hpp"
#include "serial/port_list.hpp"
#include "umockdev_main.hpp"

namespace corvane::serial_testing {
namespace {

// A USB adapter, Bluetooth ports with an address (connected, under a USB
// Bluetooth adapter), an all-zero address and none, the legacy UART driver's ports of known and
// unknown type, a console.
constexpr const char* kDevices =
    R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0
N: ttyUSB0
E: DEVNAME=/dev/ttyUSB0
E: SUBSYSTEM=tty
A: dev=188:0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0
E: SUBSYSTEM=usb-serial

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0
E: DEVTYPE=usb_interface
E: SUBSYSTEM=usb

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
A: idVendor=0403
A: idProduct=6001
A: manufacturer=FTDI
A: product=FT232R USB UART

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/bluetooth/hci0/hci0:11/rfcomm0
N: rfcomm0
E: DEVNAME=/dev/rfcomm0
E: SUBSYSTEM=tty
A: address=00:1a:7d:da:71:13
A: dev=216:0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/bluetooth/hci0/hci0:11
E: DEVTYPE=link
E: SUBSYSTEM=bluetooth

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/bluetooth/hci0
E: DEVTYPE=host
E: SUBSYSTEM=bluetooth

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0
E: DEVTYPE=usb_interface
E: SUBSYSTEM=usb

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
A: idVendor=8087
A: idProduct=0a2b

P: /devices/virtual/tty/rfcomm1
N: rfcomm1
E: DEVNAME=/dev/rfcomm1
E: SUBSYSTEM=tty
A: address=00:00:00:00:00:00
A: dev=216:1

P: /devices/virtual/tty/rfcomm2
N: rfcomm2
E: DEVNAME=/dev/rfcomm2
E: SUBSYSTEM=tty
A: dev=216:2

P: /devices/platform/serial8250/tty/ttyS0
N: ttyS0
E: DEVNAME=/dev/ttyS0
E: SUBSYSTEM=tty
A: type=0
A: dev=4:64

P: /devices/platform/serial8250/tty/ttyS1
N: ttyS1
E: DEVNAME=/dev/ttyS1
E: SUBSYSTEM=tty
A: type=4
A: dev=4:65

P: /devices/platform/serial8250
E: DRIVER=serial8250
E: SUBSYSTEM=platform
L: driver=../../bus/platform/drivers/serial8250

P: /devices/virtual/tty/tty0
N: tty0
E: DEVNAME=/dev/tty0
E: SUBSYSTEM=tty
A: dev=4:0
)";

// Owns one umockdev testbed for the length of a test. Building it sets up the mock device tree
// that the listing then reads, and the destructor drops the testbed's reference when the test
// ends.
struct Testbed {
    Testbed() : bed(umockdev_testbed_new()) {}
    ~Testbed() { g_object_unref(bed); }
    UMockdevTestbed* bed;
};

// Turns each listed port into its compact JSON text, so that a failed EXPECT_EQ prints each whole
// entry, in list order, as readable text.
std::vector<std::string> dumped(const std::vector<SerialPortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports)
        out.push_back(serial_port_json(p).dump());
    return out;
}

// The listing keeps ttyUSB0, rfcomm0, rfcomm2 and ttyS1, and drops the console tty0, the type-0
// ttyS0 and rfcomm1. Entries come sorted by port name, and the USB ids are read as hex: idVendor
// 0403 is 1027 and idProduct 6001 is 24577. rfcomm0's address comes back upper-cased, while
// rfcomm2, which has no address, is still listed as bluetooth, with nulls in both address fields.
TEST(SerialList, ClassifiesTheTestbedsPorts) {
    Testbed t;
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(t.bed, kDevices, &error))
        << (error ? error->message : "");
    // The tests rely on main having started the program again under the wrapper. Without that,
    // list_serial_ports would read the real machine and the expected entries would not match.
    ASSERT_TRUE(umockdev_in_mock_environment());
    std::vector<std::string> asked;
    // The name callback answers a fixed name and records each address it is given. This shows that
    // the callback's answer becomes btName and that ports without an address are never looked up.
    auto ports = list_serial_ports([&](const BtAddress& a) -> std::optional<std::string> {
        asked.push_back(bt_address_text(a));
        return "TH-D74";
    });
    ASSERT_TRUE(ports) << ports.error();
    EXPECT_EQ(
        dumped(*ports),
        (std::vector<std::string>{
            R"({"port":"/dev/rfcomm0","kind":"bluetooth","vendorId":null,"productId":null,"serialNumber":null,"manufacturer":null,"product":null,"btAddress":"00:1A:7D:DA:71:13","btName":"TH-D74"})",
            R"({"port":"/dev/rfcomm2","kind":"bluetooth","vendorId":null,"productId":null,"serialNumber":null,"manufacturer":null,"product":null,"btAddress":null,"btName":null})",
            R"({"port":"/dev/ttyS1","kind":"other","vendorId":null,"productId":null,"serialNumber":null,"manufacturer":null,"product":null,"btAddress":null,"btName":null})",
            R"({"port":"/dev/ttyUSB0","kind":"usb","vendorId":1027,"productId":24577,"serialNumber":null,"manufacturer":"FTDI","product":"FT232R USB UART","btAddress":null,"btName":null})",
        }));
    EXPECT_EQ(asked, std::vector<std::string>{"00:1A:7D:DA:71:13"})
        << "asked once, only with an address";

    // The command answers the same entries; with no BlueZ to ask, no names.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
    // The system bus now points at a socket that does not exist, so the command's own name lookup
    // finds nothing. The expected answer is therefore the same listing with every bluetooth name
    // cleared and all other fields kept.
    json want = json::array();
    for (auto p : *ports) {
        if (p.kind == "bluetooth") p.bt_name.reset();
        want.push_back(json(serial_port_json(p)));
    }
    // serial_list must answer ok, with the same entries in the same order as the direct call.
    SerialHost host;
    auto r = host.call("serial_list", json::object());
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, want);
}

// Terminal devices that are no serial line.
constexpr const char* kTerminals = R"(P: /devices/virtual/tty/console
N: console
E: DEVNAME=/dev/console
E: SUBSYSTEM=tty
A: dev=5:1

P: /devices/virtual/tty/ptmx
N: ptmx
E: DEVNAME=/dev/ptmx
E: SUBSYSTEM=tty
A: dev=5:2

P: /devices/virtual/tty/tty
N: tty
E: DEVNAME=/dev/tty
E: SUBSYSTEM=tty
A: dev=5:0

P: /devices/virtual/tty/tty5
N: tty5
E: DEVNAME=/dev/tty5
E: SUBSYSTEM=tty
A: dev=4:5
)";

// Adds terminal nodes to the devices. For each node, tty_listing on the node's device number alone
// must agree with whether the listing shows that path. Every node it does not show must be refused
// by serial_open with the console or terminal text, before any attempt to open it.
TEST(SerialList, TheOpenerTakesWhatTheListShows) {
    Testbed t;
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(t.bed, kDevices, &error))
        << (error ? error->message : "");
    ASSERT_TRUE(umockdev_testbed_add_from_string(t.bed, kTerminals, &error))
        << (error ? error->message : "");
    ASSERT_TRUE(umockdev_in_mock_environment());
    // An empty callback lists without asking for any Bluetooth names.
    auto listed = list_serial_ports({});
    ASSERT_TRUE(listed) << listed.error();
    std::set<std::string> shown;
    for (const auto& p : *listed)
        shown.insert(p.port);
    const char* refused = "not a serial port (a console or terminal device)";
    SerialHost host;
    for (const char* port :
         {"/dev/ttyUSB0", "/dev/rfcomm0", "/dev/rfcomm2", "/dev/ttyS1", "/dev/ttyS0", "/dev/tty0",
          "/dev/tty5", "/dev/console", "/dev/ptmx", "/dev/tty"}) {
        struct stat st {};
        // The node must exist, because the testbed created it. Its st_rdev is the number that
        // tty_listing classifies, for example 4:64 for /dev/ttyS0 and 4:65 for /dev/ttyS1.
        ASSERT_EQ(::stat(port, &st), 0) << port;
        const bool listed_port = shown.count(port) > 0;
        EXPECT_EQ(tty_listing(st.st_rdev), listed_port ? TtyListing::Listed : TtyListing::NotListed)
            << port;
        if (listed_port) continue;  // the testbed's nodes are ptys underneath: not opened here
        auto r = host.call("serial_open",
                           {{"port", port}, {"baudRate", 9600}, {"dtr", false}, {"rts", false}});
        EXPECT_EQ(r.value, std::string("failed to open ") + port + ": " + refused);
    }
    // The four listed ports are ttyUSB0, rfcomm0, rfcomm2 and ttyS1. Neither the added terminals
    // nor ttyS0 or tty0 appear.
    EXPECT_EQ(shown.size(), 4u);
}

// With an empty testbed, serial_list still answers ok, and the answer is an empty JSON array
// rather than a failure.
TEST(SerialList, NoPortsAnswersAnEmptyArray) {
    Testbed t;
    ASSERT_TRUE(umockdev_in_mock_environment());
    SerialHost host;
    auto r = host.call("serial_list", json::object());
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json::array());
}

// bt_name_text trims spaces and newlines from both ends and turns a name that is left empty into
// nullopt. Both an empty input and an input of only spaces give no name.
TEST(SerialList, BluetoothNamesAreTrimmedAndBlankIsNone) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"TH-D74", "TH-D74"},
        {"  Mobilinkd TNC3 \n", "Mobilinkd TNC3"},
        {"   ", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [in, want] : cases)
        EXPECT_EQ(bt_name_text(in), want) << in;
    // No system bus to ask: no name, and no failure.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
    // These bytes are the testbed's rfcomm0 address. With no bus to reach, bluez_device_name
    // answers nullopt instead of reporting an error.
    EXPECT_EQ(bluez_device_name({0, 0x1a, 0x7d, 0xda, 0x71, 0x13}), std::nullopt);
}

}  // namespace
}  // namespace corvane::serial_testing

// Hands argc and argv to umockdev_test_main. Every test above asserts umockdev_in_mock_environment
// and depends on what it sets up.
int main(int argc, char** argv) {
    return corvane::testing_support::umockdev_test_main(argc, argv);
}
