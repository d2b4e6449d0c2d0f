// HID devices on Linux: hidraw nodes found through udev, their ids and
// strings from the HID and USB parents, the output report length from the
// report descriptor in sysfs.

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/os_error.hpp"
#include "core/udev_ptr.hpp"
#include "core/utf8.hpp"
#include "modem/keying/cm108.hpp"

namespace corvane {
namespace {

// The ioctl's size field holds 14 bits.
constexpr size_t kMaxReport = 4096;
// A descriptor longer than this is refused, not parsed.
constexpr size_t kMaxDescriptor = 4096;  // HID_MAX_DESCRIPTOR_SIZE

// Null text becomes empty and surrounding whitespace is stripped. An all-blank text returns empty
// before reaching utf8_lossy.
std::string trimmed(const char* text) {
    std::string_view s = text ? text : "";
    const char* blanks = " \t\n\r\f\v";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    s = s.substr(first, s.find_last_not_of(blanks) - first + 1);
    return utf8_lossy(s);
}

// Owns the hidraw file descriptor: the destructor closes it, and copying is deleted so the
// descriptor is closed once.
class HidrawChannel : public HidChannel {
  public:
    explicit HidrawChannel(int fd) : fd_(fd) {}
    ~HidrawChannel() override { ::close(fd_); }
    HidrawChannel(const HidrawChannel&) = delete;
    HidrawChannel& operator=(const HidrawChannel&) = delete;

    Result<void> write(std::span<const uint8_t> report) override {
        const ssize_t n = ::write(fd_, report.data(), report.size());
        if (n < 0) return fail(last_os_error());
        // A short write also counts as a failure, and its text gives both counts.
        if (static_cast<size_t>(n) != report.size())
            return fail(fmt::format("the device took {} of {} bytes", n, report.size()));
        return ok();
    }

    Result<void> set_output_report(std::span<const uint8_t> report) override {
        if (report.size() > kMaxReport) return fail("the report is too long");
        // The ioctl takes a writable buffer, hence the copy. The length is encoded into the
        // request number, which is why lengths above kMaxReport are refused first.
        std::vector<uint8_t> copy(report.begin(), report.end());
        if (::ioctl(fd_, HIDIOCSOUTPUT(copy.size()), copy.data()) < 0) return fail(last_os_error());
        return ok();
    }

  private:
    int fd_;
};

// The report descriptor as sysfs holds it beside the HID device.
std::optional<std::vector<uint8_t>> read_descriptor(udev_device* hid) {
    const char* syspath = udev_device_get_syspath(hid);
    if (!syspath) return std::nullopt;
    std::ifstream in(std::string(syspath) + "/report_descriptor", std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes;
    char c;
    // Reads at most one byte past the limit, which tells an oversize descriptor apart from one of
    // exactly 4096 bytes.
    while (bytes.size() <= kMaxDescriptor && in.get(c))
        bytes.push_back(static_cast<uint8_t>(c));
    if (bytes.size() > kMaxDescriptor) return std::nullopt;
    return bytes;
}

bool can_write(const char* node) {
    // Only probes whether the node can be written, for the listing. The open is nonblocking so it
    // cannot wait, and the descriptor is closed at once.
    const int fd = ::open(node, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// One hidraw device, or nothing when it is not a usable keying candidate.
std::optional<HidDevice> describe(udev_device* raw) {
    const char* node = udev_device_get_devnode(raw);
    if (!node || !*node) return std::nullopt;
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(raw, "hid", nullptr);
    // A node without an HID parent has no ids or descriptor, so it is skipped.
    if (!hid) return std::nullopt;

    // HID_ID=bus:vendor:product, each in hex.
    const char* id = udev_device_get_property_value(hid, "HID_ID");
    unsigned bus = 0, vendor = 0, product = 0;
    // The bus field is parsed only to reach vendor and product, and ids wider than 16 bits are
    // refused. For example, "0003:00000D8C:00000012" gives vendor 0x0d8c and product 0x0012.
    if (!id || std::sscanf(id, "%x:%x:%x", &bus, &vendor, &product) != 3 || vendor > 0xffff ||
        product > 0xffff)
        return std::nullopt;

    const auto descriptor = read_descriptor(hid);
    if (!descriptor) return std::nullopt;
    const auto length = output_report_length(*descriptor);
    // A descriptor that fails to parse, or declares no output report, makes the device no keying
    // candidate.
    if (!length || *length == 0) return std::nullopt;

    HidDevice d;
    d.path = node;
    d.vendor_id = static_cast<uint16_t>(vendor);
    d.product_id = static_cast<uint16_t>(product);
    d.output_report_length = *length;
    // Strings come from the USB device parent when there is one. Otherwise they come from the HID
    // properties, which give no manufacturer.
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(raw, "usb", "usb_device")) {
        d.name = trimmed(udev_device_get_sysattr_value(usb, "product"));
        d.manufacturer = trimmed(udev_device_get_sysattr_value(usb, "manufacturer"));
        d.serial_number = trimmed(udev_device_get_sysattr_value(usb, "serial"));
    } else {
        d.name = trimmed(udev_device_get_property_value(hid, "HID_NAME"));
        d.serial_number = trimmed(udev_device_get_property_value(hid, "HID_UNIQ"));
    }
    d.accessible = can_write(node);
    return d;
}

class SystemHidSource : public HidSource {
  public:
    Result<std::vector<HidDevice>> list() override {
        auto failed = [](const std::string& why) {
            return fail(fmt::format("could not list HID devices: {}", why));
        };
        UdevPtr<udev> u(udev_new());
        if (!u) return failed(last_os_error());
        UdevPtr<udev_enumerate> e(udev_enumerate_new(u.get()));
        if (!e) return failed(last_os_error());
        int r = udev_enumerate_add_match_subsystem(e.get(), "hidraw");
        if (r >= 0) r = udev_enumerate_scan_devices(e.get());
        // udev returns negative errno values, hence the sign flip.
        if (r < 0) return failed(os_error_text(-r));

        std::vector<HidDevice> out;
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
            UdevPtr<udev_device> raw(
                udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
            // A device that cannot be built from its syspath is skipped, and the list still
            // succeeds.
            if (!raw) continue;
            if (auto d = describe(raw.get())) out.push_back(std::move(*d));
        }
        return out;
    }

    Cm108Opened open(const HidDevice& device) override {
        using Kind = Cm108OpenFailure::Kind;
        // c_str() would cut the path at an embedded NUL and open a different node, so such a path
        // is refused.
        if (device.path.find('\0') != std::string::npos)
            return Cm108OpenFailure{Kind::Other, "the path holds a NUL character"};
        // A blocking, write-only open. EACCES and EPERM are kept apart as AccessDenied, so the
        // user's text can point at the udev rule.
        const int fd = ::open(device.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            return Cm108OpenFailure{
                err == EACCES || err == EPERM ? Kind::AccessDenied : Kind::Other,
                os_error_text(err)};
        }
        // The channel is made before the checks, so the descriptor is closed when either check
        // fails.
        auto channel = std::make_unique<HidrawChannel>(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return Cm108OpenFailure{Kind::Other, last_os_error()};
        // Only a character device is accepted, so a regular file at the path is refused.
        if (!S_ISCHR(st.st_mode)) return Cm108OpenFailure{Kind::Other, "not a HID device"};
        // Writes start as plain writes; write_report switches them to set-output-report later if
        // needed.
        return Cm108Handle{std::move(channel), device.output_report_length, false};
    }
};

}  // namespace

std::shared_ptr<HidSource> system_hid_source() {
    return std::make_shared<SystemHidSource>();
}

}  // namespace corvane
