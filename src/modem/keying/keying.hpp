#pragma once
// Keying the transmitter: the device that keys it (a serial RTS/DTR line or
// a CM108 GPIO pin), opening it for a modem, and the keying gate with its
// watchdog that every send of a modem goes through.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "modem/keying/cm108.hpp"
#include "serial/port_list.hpp"
#include "serial/serial_port.hpp"

namespace corvane {

// A line for the user's log ("modem-note" and standard error).
using KeyingNote = std::function<void(const std::string& text)>;

// One keying device. Dropping it releases the device: unkeyed, then closed.
class PttLine {
  public:
    virtual ~PttLine() = default;
    // Keys (true) or unkeys the transmitter; a failure is the user's text.
    virtual Result<void> set(bool on) = 0;
};

// The `cm108` member of modem_start's options.
struct Cm108Request {
    std::string path;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::string name;
    uint8_t pin = 0;
};

enum class PttLineKind { Rts, Dtr };

// The `ptt` member of modem_start's options.
struct PttRequest {
    std::optional<std::string> port;
    std::optional<uint16_t> vendor_id;
    std::optional<uint16_t> product_id;
    PttLineKind line = PttLineKind::Rts;
};

// Object or array form; refusals carry the JSON reader's texts.
Result<Cm108Request> read_cm108_request(const nlohmann::json& value);
Result<PttRequest> read_ptt_request(const nlohmann::json& value);

// The names of the modem's chosen sound devices.
struct SoundHints {
    std::string input_name;
    std::string output_name;
};

// What modem_start opened. `line` empty means VOX.
struct OpenedKeying {
    std::unique_ptr<PttLine> line;
    std::optional<std::string> text;  // "{} on {}" / "CM108 GPIO{} on {}"; empty for VOX
    std::string kind = "vox";         // "vox", "serial" or "cm108"
};

// The system pieces (HID devices, serial ports); tests replace them.
struct KeyingDeps {
    std::function<Result<std::vector<SerialPortInfo>>()> list_serial_ports;
    SerialOpener open_serial;
    std::shared_ptr<HidSource> hid;
};

// A serial PttLine over an open port; released as RTS low, DTR low, closed.
std::unique_ptr<PttLine> make_serial_ptt_line(std::string port_name,
                                              std::unique_ptr<SerialPort> port, PttLineKind line);

// A CM108 PttLine over an opened device (its unkey report already written):
// `set` finds the device again when it was unplugged. Released as one unkey
// report, then closed.
std::unique_ptr<PttLine> make_cm108_line(Cm108Request request, SoundHints hints, HidDevice device,
                                         std::shared_ptr<HidSource> source, KeyingNote note,
                                         Cm108Handle handle, uint8_t pin);

// The system's own pieces.
std::shared_ptr<const KeyingDeps> system_keying_deps();

// modem_start's keying step: `cm108` wins over `ptt`; neither is VOX.
// Every failure is the command's text; notes go to `note`.
Result<OpenedKeying> open_keying(const std::optional<Cm108Request>& cm108,
                                 const std::optional<PttRequest>& ptt, const SoundHints& hints,
                                 const KeyingDeps& deps, const KeyingNote& note);

// The gate around one modem's PttLine, shared by its senders and watchdog.
class PttControl;

std::shared_ptr<PttControl> make_ptt_control(std::unique_ptr<PttLine> line, KeyingNote note);

// On: keys with a keyed-time limit for the watchdog. Off: unkeys with
// retries and reports a watchdog cut of this keying.
Result<void> key_transmitter(PttControl& control, bool on,
                             std::chrono::milliseconds limit = std::chrono::milliseconds{0});

// Up to three attempts, each failure noted; true once the line is released.
bool unkey_with_retries(PttControl& control);

// The body of the "modem-ptt-watchdog" thread; returns after shutdown. Its
// cut never unkeys a keying newer than the one it timed out.
void ptt_watchdog(const std::shared_ptr<PttControl>& control);

// Ends the watchdog (its thread is the caller's to join) and unkeys once more.
void shutdown_ptt_control(PttControl& control);

}  // namespace corvane
