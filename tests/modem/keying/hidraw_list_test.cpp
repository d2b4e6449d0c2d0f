// The hidraw listing against a umockdev testbed: ids from the HID parent,
// strings from the USB device (or the HID parent without one), the output
// report length from the report descriptor. The program runs itself again
// under umockdev-wrapper, so that udev and /dev read the testbed.

#include <gtest/gtest.h>
#include <umockdev.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "modem/keying/keying.hpp"
#include "umockdev_main.hpp"

namespace corvane {
namespace {

// A CM108 sound card (4-byte output report), a mouse (input only), a
// Bluetooth HID with an output report, and one whose descriptor is cut short.
constexpr const char* kDevices =
    R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.3/0003:0D8C:013C.0004/hidraw/hidraw0
N: hidraw0
E: DEVNAME=/dev/hidraw0
E: SUBSYSTEM=hidraw
A: dev=243:0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.3/0003:0D8C:013C.0004
E: SUBSYSTEM=hid
E: HID_ID=0003:00000D8C:0000013C
E: HID_NAME=C-Media Electronics Inc. USB Audio Device
H: report_descriptor=0600FF0901A10115002600FF750895049101C0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.3
E: DEVTYPE=usb_interface
E: SUBSYSTEM=usb

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
A: idVendor=0d8c
A: idProduct=013c
A: manufacturer=C-Media Electronics Inc.      
A: product=  USB Audio Device   

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/0003:046D:C077.0001/hidraw/hidraw1
N: hidraw1
E: DEVNAME=/dev/hidraw1
E: SUBSYSTEM=hidraw
A: dev=243:1

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/0003:046D:C077.0001
E: SUBSYSTEM=hid
E: HID_ID=0003:0000046D:0000C077
H: report_descriptor=05010902A101750895038102C0

P: /devices/virtual/misc/uhid/0005:1209:7388.0007/hidraw/hidraw2
N: hidraw2
E: DEVNAME=/dev/hidraw2
E: SUBSYSTEM=hidraw
A: dev=243:2

P: /devices/virtual/misc/uhid/0005:1209:7388.0007
E: SUBSYSTEM=hid
E: HID_ID=0005:00001209:00007388
E: HID_NAME= AIOC 
E: HID_UNIQ=aa:bb:cc:dd:ee:ff
H: report_descriptor=8502750895089102850375089501910200

P: /devices/virtual/misc/uhid/0005:0D8C:0012.0008/hidraw/hidraw3
N: hidraw3
E: DEVNAME=/dev/hidraw3
E: SUBSYSTEM=hidraw
A: dev=243:3

P: /devices/virtual/misc/uhid/0005:0D8C:0012.0008
E: SUBSYSTEM=hid
E: HID_ID=0005:00000D8C:00000012
H: report_descriptor=75089504910275
)";

struct Testbed {
    Testbed() : bed(umockdev_testbed_new()) {}
    ~Testbed() { g_object_unref(bed); }
    UMockdevTestbed* bed;
};

TEST(HidrawList, ReadsTheTestbedsDevices) {
    Testbed t;
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(t.bed, kDevices, &error))
        << (error ? error->message : "");
    ASSERT_TRUE(umockdev_in_mock_environment());
    auto source = system_hid_source();
    auto devices = list_hid_devices(*source);
    ASSERT_TRUE(devices) << devices.error();
    std::vector<std::string> seen;
    for (const auto& d : *devices)
        seen.push_back(hid_device_json(d).dump() + " " + std::to_string(d.output_report_length));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(
        seen,
        (std::vector<std::string>{
            R"({"path":"/dev/hidraw0","vendorId":3468,"productId":316,"name":"USB Audio Device","manufacturer":"C-Media Electronics Inc.","serialNumber":"","accessible":true,"soundCard":""} 5)",
            R"({"path":"/dev/hidraw2","vendorId":4617,"productId":29576,"name":"AIOC","manufacturer":"","serialNumber":"aa:bb:cc:dd:ee:ff","accessible":true,"soundCard":""} 9)",
        }));

    // Opened and keyed through the node.
    auto it = std::find_if(devices->begin(), devices->end(),
                           [](const HidDevice& d) { return d.path == "/dev/hidraw0"; });
    ASSERT_NE(it, devices->end());
    auto opened = source->open(*it);
    ASSERT_TRUE(std::holds_alternative<Cm108Handle>(opened))
        << std::get<Cm108OpenFailure>(opened).error;
    auto& handle = std::get<Cm108Handle>(opened);
    EXPECT_EQ(handle.output_report_length, 5u);
    ASSERT_TRUE(write_report(handle, cm108_report(3, true)));
    EXPECT_FALSE(handle.use_set_output_report);
}

TEST(HidrawList, NoDevicesListsNothing) {
    Testbed t;
    ASSERT_TRUE(umockdev_in_mock_environment());
    auto devices = list_hid_devices(*system_hid_source());
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_TRUE(devices->empty());
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    return corvane::testing_support::umockdev_test_main(argc, argv);
}
