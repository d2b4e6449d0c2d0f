// modem_start's keying step: the CM108 pin, else a serial control line, else VOX.

#include <fmt/format.h>

#include "modem/keying/keying.hpp"

namespace corvane {
namespace {

// Opens the keying the start options ask for: a CM108 GPIO pin when a CM108 request is present,
// else a serial port's RTS or DTR when a PTT request is present, else nothing, which the modem
// reports as VOX. Each path finds and opens its device, drives the keying line low once to check
// that it answers, and wraps the open device in a PttLine. The line goes into an OpenedKeying
// along with a display text and a kind. Device listing and opening go through KeyingDeps, which
// system_keying_deps builds once for the real system.
constexpr uint32_t kKeyingBaud = 9600;
// Used when the requested pin is outside 1 to 4, e.g. a pin of 0 or 7 keys GPIO3.
constexpr uint8_t kDefaultPin = 3;

Result<OpenedKeying> open_cm108_keying(const Cm108Request& request, const SoundHints& hints,
                                       const KeyingDeps& deps, const KeyingNote& note) {
    const uint8_t pin = request.pin >= 1 && request.pin <= 4 ? request.pin : kDefaultPin;
    // Failures after the listing step are both shown as a "PTT: " note and returned. A listing
    // failure is returned with no note.
    auto refuse = [&](std::string text) -> Result<OpenedKeying> {
        if (note) note(fmt::format("PTT: {}", text));
        return fail(std::move(text));
    };

    auto devices = list_hid_devices(*deps.hid);
    if (!devices) return std::move(devices).take_error();
    auto chosen = choose_cm108(*devices, request, hints);
    if (!chosen) return refuse(chosen.error());
    auto opened = open_cm108(*deps.hid, *chosen);
    if (auto* failure = std::get_if<Cm108OpenFailure>(&opened))
        return refuse(open_failure_text(*failure, *chosen));
    auto handle = std::get<Cm108Handle>(std::move(opened));
    // Writing the pin low at once checks that the device takes reports and leaves the transmitter
    // unkeyed before the line is handed over.
    if (auto r = write_report(handle, cm108_report(pin, false)); !r)
        return refuse(
            fmt::format("{} would not take a PTT report: {}", display_name(*chosen), r.error()));

    const std::string shown = display_name(*chosen);
    if (note)
        note(fmt::format("PTT: opened {} at {}, keying on GPIO{}, pin low", shown, chosen->path,
                         pin));
    OpenedKeying out;
    out.text = fmt::format("CM108 GPIO{} on {}", pin, shown);
    out.kind = "cm108";
    // The line takes over the open handle and keeps the request, hints and shared HID source for
    // any later search.
    out.line =
        make_cm108_line(request, hints, std::move(*chosen), deps.hid, note, std::move(handle), pin);
    return out;
}

// The port that keys: the USB adapter with the ids when both are given, else the named port.
Result<std::string> choose_serial_port(const PttRequest& request,
                                       const std::vector<SerialPortInfo>& ports) {
    // An absent port reads as empty, which counts as no port named.
    const std::string named = request.port.value_or("");
    // Both ids must be present, and a vendor id of 0 turns USB matching off, so the named port is
    // used instead.
    if (request.vendor_id && request.product_id && *request.vendor_id != 0) {
        const SerialPortInfo* first = nullptr;
        for (const auto& p : ports) {
            if (p.kind != "usb" || p.vendor_id != request.vendor_id ||
                p.product_id != request.product_id)
                continue;
            // With several matching adapters, the one that is also named wins. Without such a
            // match, the first match in list order is used, even if a different port was named.
            if (!named.empty() && p.port == named) return p.port;
            if (!first) first = &p;
        }
        if (!first) return fail("the PTT interface is not connected");
        return first->port;
    }
    if (named.empty()) return fail("no serial port has been chosen to key the transmitter");
    return named;
}

Result<OpenedKeying> open_serial_keying(const PttRequest& request, const KeyingDeps& deps) {
    auto ports = deps.list_serial_ports();
    if (!ports) return std::move(ports).take_error();
    auto name = choose_serial_port(request, *ports);
    if (!name) return std::move(name).take_error();

    // The fixed rate matters little here, since only the control lines are touched, both here and
    // by the line.
    auto port = deps.open_serial(*name, kKeyingBaud, false);
    if (!port)
        return fail(
            fmt::format("could not open {} to key the transmitter: {}", *name, port.error()));
    auto no_lines = [&](const std::string& why) {
        return fail(
            fmt::format("{} has no control lines to key the transmitter with: {}", *name, why));
    };
    // Both lines go low whichever one keys, so the unused one cannot hold the transmitter on. A
    // port that refuses either line is rejected.
    if (auto r = (*port)->set_rts(false); !r) return no_lines(r.error());
    if (auto r = (*port)->set_dtr(false); !r) return no_lines(r.error());

    OpenedKeying out;
    out.text = fmt::format("{} on {}", request.line == PttLineKind::Dtr ? "DTR" : "RTS", *name);
    out.kind = "serial";
    out.line = make_serial_ptt_line(*name, std::move(*port), request.line);
    return out;
}

}  // namespace

// Built on first use and shared by every caller. The serial lister gets a Bluetooth name lookup
// that always answers none.
std::shared_ptr<const KeyingDeps> system_keying_deps() {
    static const auto deps = std::make_shared<const KeyingDeps>(KeyingDeps{
        // Keying needs no Bluetooth names: leave BlueZ alone.
        [] {
            return list_serial_ports([](const BtAddress&) { return std::optional<std::string>{}; });
        },
        open_tty_port,
        system_hid_source(),
    });
    return deps;
}

Result<OpenedKeying> open_keying(const std::optional<Cm108Request>& cm108,
                                 const std::optional<PttRequest>& ptt, const SoundHints& hints,
                                 const KeyingDeps& deps, const KeyingNote& note) {
    // A CM108 request wins even when a serial request is also given. With neither request, the
    // result has no line.
    if (cm108) return open_cm108_keying(*cm108, hints, deps, note);
    if (ptt) return open_serial_keying(*ptt, deps);
    return OpenedKeying{};
}

}  // namespace corvane
