// The receivers on Linux: libudev lists the USB devices 091e:0003, libusb
// claims interface 0 on the device node and moves the transfers. Reads wait in
// short transfers so that a cancel is seen within one of them.

#include <fcntl.h>
#include <libudev.h>
#include <libusb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/os_error.hpp"
#include "core/udev_ptr.hpp"
#include "core/utf8.hpp"
#include "garmin/transport.hpp"

namespace corvane::garmin {

// Appended straight onto an error text, hence the leading ". ".
std::string permission_hint() {
    return ". Install the udev rule 70-corvane-garmin.rules into /etc/udev/rules.d to let this "
           "user open the receiver, then plug it in again";
}

namespace {

constexpr const char* kVendor = "091e";
constexpr const char* kProduct = "0003";
// The listing stops at this many receivers.
constexpr size_t kMaxDevices = 64;
// A write waits up to three seconds in one transfer; reads wait in slices of kReadSliceMs instead.
constexpr unsigned kReadSliceMs = 100;
constexpr unsigned kWriteTimeoutMs = 3000;

// libusb's codes as the errno values they stand for, so texts read like the system's.
int errno_of(int code) {
    switch (code) {
        case LIBUSB_ERROR_IO:
            return EIO;
        case LIBUSB_ERROR_INVALID_PARAM:
            return EINVAL;
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_NO_DEVICE:
            return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND:
            return ENOENT;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_TIMEOUT:
            return ETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW:
            return EOVERFLOW;
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_INTERRUPTED:
            return EINTR;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return EOPNOTSUPP;
        default:
            return EIO;
    }
}

// Only an access refusal gets the udev hint.
std::string usb_error(int code) {
    std::string text = os_error_text(errno_of(code));
    if (code == LIBUSB_ERROR_ACCESS) text += permission_hint();
    return text;
}

// One libusb context for the process, made on first use and kept to the end
// (device threads may still be in a transfer when the process exits).
libusb_context* usb_context(std::string& error) {
    static std::once_flag once;
    static libusb_context* ctx = nullptr;
    static int status = 0;
    std::call_once(once, [] { status = libusb_init(&ctx); });
    if (status != 0) {
        error = usb_error(status);
        return nullptr;
    }
    return ctx;
}

// Owns the device node's descriptor and the libusb handle wrapped around it, with interface 0
// already claimed by UsbBus::open. The destructor releases the interface, hands a detached kernel
// driver back, closes the handle and only then the descriptor it wraps.
class UsbTransport : public GarminTransport {
  public:
    UsbTransport(int fd, libusb_device_handle* h, bool detached, uint8_t interrupt_in,
                 uint8_t bulk_in, uint8_t bulk_out, uint32_t out_size)
        : fd_(fd),
          h_(h),
          detached_(detached),
          interrupt_in_(interrupt_in),
          bulk_in_(bulk_in),
          bulk_out_(bulk_out),
          out_size_(out_size) {}

    ~UsbTransport() override {
        libusb_release_interface(h_, 0);
        if (detached_) libusb_attach_kernel_driver(h_, 0);
        libusb_close(h_);
        ::close(fd_);
    }

    Result<uint32_t> packet_size() override { return out_size_; }

    Result<size_t> read_interrupt(std::span<uint8_t> buffer) override {
        return read(interrupt_in_, buffer, libusb_interrupt_transfer);
    }

    Result<size_t> read_bulk(std::span<uint8_t> buffer) override {
        return read(bulk_in_, buffer, libusb_bulk_transfer);
    }

    // libusb's transfer takes a non-const buffer; for an out endpoint it only reads it. A short
    // write counts as EIO.
    Result<void> write(std::span<const uint8_t> bytes) override {
        int done = 0;
        const int rc = libusb_bulk_transfer(h_, bulk_out_, const_cast<uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &done, kWriteTimeoutMs);
        if (rc != 0) return fail(usb_error(rc));
        if (static_cast<size_t>(done) != bytes.size()) return fail(os_error_text(EIO));
        return ok();
    }

    // Only sets the flag: a read inside a transfer sees it when its slice ends, within about
    // kReadSliceMs, and every later read fails at once with ECANCELED.
    void cancel() override { cancelled_.store(true); }

  private:
    using Transfer = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*,
                             unsigned int);

    // Repeats short transfers until data, cancel or an error: a timeout with bytes received
    // returns those bytes, a timeout with none tries again, and any other failure ends the read.
    Result<size_t> read(uint8_t endpoint, std::span<uint8_t> buffer, Transfer transfer) {
        for (;;) {
            if (cancelled_.load()) return fail(os_error_text(ECANCELED));
            int got = 0;
            const int rc = transfer(h_, endpoint, buffer.data(), static_cast<int>(buffer.size()),
                                    &got, kReadSliceMs);
            if (rc == 0 || (rc == LIBUSB_ERROR_TIMEOUT && got > 0)) return static_cast<size_t>(got);
            if (rc != LIBUSB_ERROR_TIMEOUT) return fail(usb_error(rc));
        }
    }

    const int fd_;
    libusb_device_handle* const h_;
    const bool detached_;
    const uint8_t interrupt_in_, bulk_in_, bulk_out_;
    const uint32_t out_size_;
    std::atomic<bool> cancelled_{false};
};

// -1 marks an endpoint not found; found addresses fit in a byte, so open narrows them to uint8_t.
struct Endpoints {
    int interrupt_in = -1, bulk_in = -1, bulk_out = -1;
    uint32_t out_size = 0;
};

// Looks only at the first alternate setting of interface 0; when several endpoints of one kind
// exist, the last one wins. An unreadable configuration leaves all three at -1.
Endpoints find_endpoints(libusb_device_handle* h) {
    Endpoints e;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(h), &config) != 0) return e;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const auto& alt = config->interface[0].altsetting[0];
        for (int i = 0; i < alt.bNumEndpoints; ++i) {
            const auto& ep = alt.endpoint[i];
            const int kind = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
            if (kind == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) e.interrupt_in = ep.bEndpointAddress;
            if (kind == LIBUSB_TRANSFER_TYPE_BULK && in) e.bulk_in = ep.bEndpointAddress;
            if (kind == LIBUSB_TRANSFER_TYPE_BULK && !in) {
                e.bulk_out = ep.bEndpointAddress;
                // The low 11 bits of wMaxPacketSize hold the packet size; the bits above it are
                // dropped.
                e.out_size = ep.wMaxPacketSize & 0x7ff;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return e;
}

// Null text, or text of ASCII white space only, gives nothing; only ASCII white space is trimmed.
std::optional<std::string> trimmed(const char* text) {
    if (!text) return std::nullopt;
    std::string s = utf8_lossy(text);
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return std::nullopt;
    return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

class UsbBus : public GarminBus {
  public:
    // A failure while setting up udev or its matches gives an empty list; devices without a device
    // node are skipped.
    std::vector<GarminDevice> list() override {
        std::vector<GarminDevice> out;
        UdevPtr<udev> owned_udev(udev_new());
        udev* u = owned_udev.get();
        if (!u) return out;
        UdevPtr<udev_enumerate> owned_enumerate(udev_enumerate_new(u));
        udev_enumerate* en = owned_enumerate.get();
        if (en && udev_enumerate_add_match_subsystem(en, "usb") >= 0 &&
            udev_enumerate_add_match_property(en, "DEVTYPE", "usb_device") >= 0 &&
            udev_enumerate_add_match_sysattr(en, "idVendor", kVendor) >= 0 &&
            udev_enumerate_add_match_sysattr(en, "idProduct", kProduct) >= 0 &&
            udev_enumerate_scan_devices(en) >= 0) {
            udev_list_entry* entry;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
                if (out.size() >= kMaxDevices) break;
                UdevPtr<udev_device> device(
                    udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
                udev_device* d = device.get();
                if (!d) continue;
                const char* node = udev_device_get_devnode(d);
                if (node && *node) {
                    // The product string the receiver reports, else the USB database's name.
                    auto name = trimmed(udev_device_get_sysattr_value(d, "product"));
                    if (!name)
                        name = trimmed(udev_device_get_property_value(d, "ID_MODEL_FROM_DATABASE"));
                    out.push_back({node, name});
                }
            }
        }
        return out;
    }

    // Steps run in order: the shared context, the device node opened read-write, a libusb handle
    // wrapped around it, the three endpoints, the kernel driver detached, interface 0 claimed.
    // Each failure undoes the steps already done.
    Result<std::unique_ptr<GarminTransport>> open(const std::string& path) override {
        std::string error;
        libusb_context* ctx = usb_context(error);
        if (!ctx) return fail(error);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            std::string text = os_error_text(e);
            if (e == EACCES || e == EPERM) text += permission_hint();
            return fail(text);
        }
        libusb_device_handle* h = nullptr;
        int rc = libusb_wrap_sys_device(ctx, fd, &h);
        if (rc != 0) {
            ::close(fd);
            return fail(usb_error(rc));
        }
        const Endpoints e = find_endpoints(h);
        // A receiver lacking any of the three endpoints is reported as ENODEV.
        if (e.interrupt_in < 0 || e.bulk_in < 0 || e.bulk_out < 0) {
            libusb_close(h);
            ::close(fd);
            return fail(os_error_text(ENODEV));
        }
        // The kernel's garmin_gps serial driver holds the interface when loaded:
        // take it off while we hold the device, and hand it back on close.
        const bool detached =
            libusb_kernel_driver_active(h, 0) == 1 && libusb_detach_kernel_driver(h, 0) == 0;
        rc = libusb_claim_interface(h, 0);
        if (rc != 0) {
            if (detached) libusb_attach_kernel_driver(h, 0);
            libusb_close(h);
            ::close(fd);
            return fail(usb_error(rc));
        }
        return std::unique_ptr<GarminTransport>(std::make_unique<UsbTransport>(
            fd, h, detached, static_cast<uint8_t>(e.interrupt_in), static_cast<uint8_t>(e.bulk_in),
            static_cast<uint8_t>(e.bulk_out), e.out_size));
    }
};

}  // namespace

// UsbBus holds no state, so each call gives a fresh bus over the one process-wide libusb context.
std::shared_ptr<GarminBus> usb_garmin_bus() {
    return std::make_shared<UsbBus>();
}

}  // namespace corvane::garmin
