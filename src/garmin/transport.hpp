#pragma once
// The receiver as the device thread sees it: a packet-size query, interrupt
// and bulk reads, bulk writes and a cancel that wakes a waiting read. The
// real one is libusb on the device node that udev lists; tests script a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <corvane/result.hpp>

namespace corvane::garmin {

class GarminTransport {
  public:
    virtual ~GarminTransport() = default;

    // The USB packet size (the bulk-out endpoint's maximum packet size).
    virtual Result<uint32_t> packet_size() = 0;

    // One interrupt transfer into `buffer`; waits until data comes or cancel().
    // Gives the byte count, or the system's error text.
    virtual Result<size_t> read_interrupt(std::span<uint8_t> buffer) = 0;

    // One bulk transfer into `buffer`; the same waiting and failures.
    virtual Result<size_t> read_bulk(std::span<uint8_t> buffer) = 0;

    // One bulk write of all the bytes (none: a zero-length packet).
    virtual Result<void> write(std::span<const uint8_t> bytes) = 0;

    // Makes a waiting read, and every later one, fail at once. Writes go on.
    virtual void cancel() = 0;
};

struct GarminDevice {
    std::string path;
    std::optional<std::string> name;
};

// The receivers plugged in, and opening one of them.
class GarminBus {
  public:
    virtual ~GarminBus() = default;
    // In a stable order; an enumeration that fails gives a shorter list.
    virtual std::vector<GarminDevice> list() = 0;
    // Failure: the system's error text.
    virtual Result<std::unique_ptr<GarminTransport>> open(const std::string& path) = 0;
};

// The Linux sentence added to a refused open: it names the udev rule that gives access.
std::string permission_hint();

// libudev finds the receivers (USB 091e:0003); libusb talks to them.
std::shared_ptr<GarminBus> usb_garmin_bus();

}  // namespace corvane::garmin
