// The two kinds of keying line: a serial port's RTS or DTR, and a CM108 GPIO pin.

#include <fmt/format.h>

#include "modem/keying/keying.hpp"

namespace corvane {
namespace {

// Adapts two kinds of transmitter keying hardware to the PttLine interface: a serial port's RTS or
// DTR line, and one GPIO pin of a CM108 HID device. Each factory at the end moves its arguments
// into the matching hidden class and returns it as a PttLine owner. Both classes drive their line
// low when destroyed and ignore any error. The CM108 line keeps the request, hints and HID source
// it was opened with, so a failed report write can drop the handle, search and reopen the device,
// and retry the same report.
class SerialPttLine : public PttLine {
  public:
    SerialPttLine(std::string name, std::unique_ptr<SerialPort> port, PttLineKind line)
        : name_(std::move(name)), port_(std::move(port)), line_(line) {}

    // Drops both lines, not just the keying one, and discards errors because a destructor cannot
    // report them.
    ~SerialPttLine() override {
        (void)port_->set_rts(false);
        (void)port_->set_dtr(false);
    }

    Result<void> set(bool on) override {
        // Only the configured line moves; open_serial_keying drove both low before this object was
        // made.
        auto r = line_ == PttLineKind::Rts ? port_->set_rts(on) : port_->set_dtr(on);
        // The text names the line, then the port name, then the port's own error.
        if (!r)
            return fail(fmt::format("{} on {}: {}", line_ == PttLineKind::Rts ? "RTS" : "DTR",
                                    name_, r.error()));
        return ok();
    }

  private:
    std::string name_;
    std::unique_ptr<SerialPort> port_;
    PttLineKind line_;
};

// Keys one GPIO pin of a CM108 device and can find the device again after it stops taking reports.
class Cm108Line : public PttLine {
  public:
    Cm108Line(Cm108Request request, SoundHints hints, HidDevice device,
              std::shared_ptr<HidSource> source, KeyingNote note, Cm108Handle handle, uint8_t pin)
        : request_(std::move(request)),
          hints_(std::move(hints)),
          device_(std::move(device)),
          source_(std::move(source)),
          note_(std::move(note)),
          handle_(std::move(handle)),
          pin_(pin) {}

    // Only a held handle gets the low report; a lost device has nothing to write to.
    ~Cm108Line() override {
        if (handle_) (void)write_report(*handle_, cm108_report(pin_, false));
    }

    // The report is built once, so the same bytes go to the current handle or, after a failure, to
    // the reopened device.
    Result<void> set(bool on) override {
        const auto report = cm108_report(pin_, on);
        if (handle_) {
            auto written = write_report(*handle_, report);
            if (written) return ok();
            // Dropping the handle sends every later set straight to find_again instead of writing
            // to a dead handle.
            handle_.reset();
            // Announced only at the start of an outage; while lost_ stays true, repeated failures
            // stay quiet.
            if (!lost_)
                say(fmt::format("PTT: {} stopped taking reports ({}); looking for it again",
                                display_name(device_), written.error()));
        }
        // Reached after a failed write and also whenever no handle is held, so each set during an
        // outage tries a fresh search.
        return find_again(report);
    }

  private:
    // Searches again and writes the report to what it finds. A failed search sets lost_ and
    // returns its error. Success clears lost_, so a later outage is announced again.
    Result<void> find_again(const std::array<uint8_t, 4>& report) {
        auto found = reopen();
        if (!found) {
            if (!lost_) say(fmt::format("PTT: device lost: {}", found.error()));
            lost_ = true;
            return std::move(found).take_error();
        }
        // The new entry replaces the old one, so later messages name the device where it is now.
        device_ = std::move(found->first);
        handle_ = std::move(found->second);
        auto written = write_report(*handle_, report);
        // A reopened device that refuses its first report is dropped again and counted as lost,
        // with no note.
        if (!written) {
            handle_.reset();
            lost_ = true;
            return fail(fmt::format("{}: {}", display_name(device_), written.error()));
        }
        say(fmt::format("PTT: {} found again at {}", display_name(device_), device_.path));
        lost_ = false;
        return ok();
    }

    // Repeats the opening steps of open_cm108_keying with the stored request and hints: list,
    // choose, open; the first failing step's error ends it.
    Result<std::pair<HidDevice, Cm108Handle>> reopen() {
        auto devices = list_hid_devices(*source_);
        if (!devices) return std::move(devices).take_error();
        auto chosen = choose_cm108(*devices, request_, hints_);
        if (!chosen) return std::move(chosen).take_error();
        auto opened = open_cm108(*source_, *chosen);
        if (auto* failure = std::get_if<Cm108OpenFailure>(&opened))
            return fail(open_failure_text(*failure, *chosen));
        return std::pair{std::move(*chosen), std::get<Cm108Handle>(std::move(opened))};
    }

    void say(const std::string& text) {
        if (note_) note_(text);
    }

    Cm108Request request_;
    SoundHints hints_;
    HidDevice device_;
    std::shared_ptr<HidSource> source_;
    KeyingNote note_;
    // Empty after a failed write until a search succeeds.
    std::optional<Cm108Handle> handle_;
    uint8_t pin_;
    // True from a failed search until a successful one; keeps loss notes to one per outage.
    bool lost_ = false;
};

}  // namespace

std::unique_ptr<PttLine> make_serial_ptt_line(std::string port_name,
                                              std::unique_ptr<SerialPort> port, PttLineKind line) {
    return std::make_unique<SerialPttLine>(std::move(port_name), std::move(port), line);
}

std::unique_ptr<PttLine> make_cm108_line(Cm108Request request, SoundHints hints, HidDevice device,
                                         std::shared_ptr<HidSource> source, KeyingNote note,
                                         Cm108Handle handle, uint8_t pin) {
    return std::make_unique<Cm108Line>(std::move(request), std::move(hints), std::move(device),
                                       std::move(source), std::move(note), std::move(handle), pin);
}

}  // namespace corvane
