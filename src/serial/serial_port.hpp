#pragma once
// One handle on an open serial port: what the links need of a port, so that
// tests can stand in for a device.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <corvane/result.hpp>

namespace corvane {

// The outcome of one read or write attempt.
struct PortIo {
    enum class Kind {
        Done,   // `count` bytes moved (0 for a read means nothing arrived)
        Retry,  // would block, timed out or interrupted: try again
        Failed  // `error` holds the system's text
    };
    Kind kind = Kind::Done;
    size_t count = 0;
    std::string error;

    static PortIo done(size_t n) { return {Kind::Done, n, {}}; }
    static PortIo retry() { return {Kind::Retry, 0, {}}; }
    static PortIo failed(std::string text) { return {Kind::Failed, 0, std::move(text)}; }
};

class SerialPort {
  public:
    virtual ~SerialPort() = default;

    // Waits for the first byte, or until `wake_fd` is readable (a stop):
    // then it answers Retry and leaves `wake_fd` as it is.
    virtual PortIo read(std::span<uint8_t> buffer, int wake_fd) = 0;
    // Sends what the port takes within 100 ms, possibly nothing.
    virtual PortIo write(std::span<const uint8_t> bytes) = 0;
    virtual Result<void> set_rts(bool level) = 0;
    virtual Result<void> set_dtr(bool level) = 0;
    // A second handle on the same device; the device closes when all are gone.
    virtual Result<std::unique_ptr<SerialPort>> try_clone() = 0;
};

// Opens a port by name with the baud rate, 8N1, no flow control, DTR at
// `dtr` while opening (best effort). Failure: the system's text.
using SerialOpener = std::function<Result<std::unique_ptr<SerialPort>>(
    const std::string& name, uint32_t baud_rate, bool dtr)>;

// The terminal-device opener: only a character device of the tty subsystem,
// held exclusively, in raw mode at any baud rate.
Result<std::unique_ptr<SerialPort>> open_tty_port(const std::string& path, uint32_t baud_rate,
                                                  bool dtr);

}  // namespace corvane
