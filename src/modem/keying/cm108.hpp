#pragma once
// CM108-style USB sound cards whose GPIO pins key the transmitter: the HID
// devices that may be one, choosing the one that belongs to the radio,
// opening it and writing the keying reports, and finding it again after it
// was unplugged.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

struct Cm108Request;
struct SoundHints;

// One present HID interface that has an output report.
struct HidDevice {
    std::string path;  // the hidraw node, e.g. /dev/hidraw3
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string name;  // the product string, trimmed
    std::string manufacturer;
    std::string serial_number;
    bool accessible = false;          // opened for writing while listing
    std::string sound_card;           // always empty
    size_t output_report_length = 0;  // bytes, the report id included; not shown to the page
};

// The keys in the page's order.
nlohmann::ordered_json hid_device_json(const HidDevice& device);

// Vendor 0d8c (any product) or 1209:7388.
bool is_cm108_style(const HidDevice& device);

// "{product or USB sound card} ({vid:04x}:{pid:04x})".
std::string display_name(const HidDevice& device);

// What the opened device does with a report: a plain write to the node or
// the set-output-report request. Each failure is the system's text.
class HidChannel {
  public:
    virtual ~HidChannel() = default;
    virtual Result<void> write(std::span<const uint8_t> report) = 0;
    virtual Result<void> set_output_report(std::span<const uint8_t> report) = 0;
};

// An opened device; dropping it closes the device.
struct Cm108Handle {
    std::unique_ptr<HidChannel> channel;
    size_t output_report_length = 0;  // bytes, the report id included
    bool use_set_output_report = false;
};

struct Cm108OpenFailure {
    enum class Kind { AccessDenied, Other };
    Kind kind = Kind::Other;
    std::string error;  // the system's text
};

using Cm108Opened = std::variant<Cm108Handle, Cm108OpenFailure>;

// Where HID devices come from: the system's hidraw devices, or a test's.
class HidSource {
  public:
    virtual ~HidSource() = default;
    // Failure: "could not list HID devices: {}".
    virtual Result<std::vector<HidDevice>> list() = 0;
    // Opens the device for writing.
    virtual Cm108Opened open(const HidDevice& device) = 0;
};

// The hidraw devices found through udev.
std::shared_ptr<HidSource> system_hid_source();

Result<std::vector<HidDevice>> list_hid_devices(HidSource& source);

// The device that keys this radio, or the user's text.
Result<HidDevice> choose_cm108(const std::vector<HidDevice>& devices, const Cm108Request& request,
                               const SoundHints& hints);

Cm108Opened open_cm108(HidSource& source, const HidDevice& device);

// The user's text for a device that did not open.
std::string open_failure_text(const Cm108OpenFailure& failure, const HidDevice& device);

// The four bytes after the report id for the pin (1..4) keyed or unkeyed.
std::array<uint8_t, 4> cm108_report(uint8_t pin, bool on);

// Writes the report, moving to set-output-report for good when a plain
// write fails and that works. Failure: the system's text.
Result<void> write_report(Cm108Handle& handle, const std::array<uint8_t, 4>& report);

// The keyed-report buffer as written: max(5, output report length) bytes.
std::vector<uint8_t> report_buffer(size_t output_report_length,
                                   const std::array<uint8_t, 4>& report);

// The length in bytes (report id included) of the longest output report a
// HID report descriptor declares; 0 when it declares none. A descriptor
// that ends inside an item is refused.
Result<size_t> output_report_length(std::span<const uint8_t> descriptor);

}  // namespace corvane
