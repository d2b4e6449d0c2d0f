// Built only while the keying area is not part of the build: modems key by
// VOX, and a keying line given directly (tests) is driven without extras.

#include <fmt/format.h>

#include "modem/keying/keying.hpp"

namespace corvane {

struct KeyingDeps {};

// The keying state when only VOX or a directly given line is used. line_mu serialises every set on
// the line, while mu and wake guard only shutdown for the watchdog.
class PttControl {
  public:
    std::mutex line_mu;
    std::unique_ptr<PttLine> line;
    KeyingNote note;
    std::mutex mu;
    std::condition_variable wake;
    bool shutdown = false;
};

Result<Cm108Request> read_cm108_request(const nlohmann::json&) {
    return fail("CM108 keying is not part of this build");
}

Result<PttRequest> read_ptt_request(const nlohmann::json&) {
    return fail("serial keying is not part of this build");
}

std::shared_ptr<const KeyingDeps> system_keying_deps() {
    return std::make_shared<KeyingDeps>();
}

Result<OpenedKeying> open_keying(const std::optional<Cm108Request>& cm108,
                                 const std::optional<PttRequest>& ptt, const SoundHints&,
                                 const KeyingDeps&, const KeyingNote&) {
    if (cm108 || ptt) return fail("keying devices are not part of this build");
    return OpenedKeying{};
}

std::shared_ptr<PttControl> make_ptt_control(std::unique_ptr<PttLine> line, KeyingNote note) {
    auto c = std::make_shared<PttControl>();
    c->line = std::move(line);
    c->note = std::move(note);
    return c;
}

// Tries up to three times to clear the line, each time under line_mu, and notes each failed
// attempt. It returns true as soon as one set(false) succeeds and false after the third failure.
// It needs line to be non-null.
bool unkey_with_retries(PttControl& control) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::lock_guard lock(control.line_mu);
        auto r = control.line->set(false);
        if (r) return true;
        if (control.note)
            control.note(fmt::format("could not unkey the transmitter (attempt {} of 3): {}",
                                     attempt, r.error()));
    }
    return false;
}

// The time limit is not used in this build: keying only sets the line. Unkeying always goes
// through the retries.
Result<void> key_transmitter(PttControl& control, bool on, std::chrono::milliseconds) {
    if (!on) {
        if (!unkey_with_retries(control)) return fail("could not unkey the transmitter");
        return ok();
    }
    Result<void> r;
    {
        std::lock_guard lock(control.line_mu);
        r = control.line->set(true);
    }
    if (r) return ok();
    // After a failed key the line is cleared again, so the transmitter is not left keyed. The
    // key's own error is what gets returned.
    unkey_with_retries(control);
    return fail("could not key the transmitter: " + r.error());
}

// Only blocks until shutdown_ptt_control sets shutdown, so a thread running it ends at shutdown
// and never touches the line.
void ptt_watchdog(const std::shared_ptr<PttControl>& control) {
    std::unique_lock lock(control->mu);
    control->wake.wait(lock, [&] { return control->shutdown; });
}

// shutdown is set under mu before the notify, so the watchdog's wait cannot miss it. The line is
// unkeyed after that.
void shutdown_ptt_control(PttControl& control) {
    {
        std::lock_guard lock(control.mu);
        control.shutdown = true;
    }
    control.wake.notify_all();
    unkey_with_retries(control);
}

}  // namespace corvane
