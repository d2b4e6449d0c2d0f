// The keying gate: one PttLine behind its lock, the keyed-time state the
// watchdog reads, and unkeying with retries.

#include <fmt/format.h>

#include <atomic>

#include "core/thread_util.hpp"
#include "modem/keying/keying.hpp"

namespace corvane {

using Clock = std::chrono::steady_clock;

class PttControl {
  public:
    PttControl(std::unique_ptr<PttLine> line, KeyingNote note)
        : line(std::move(line)), note(std::move(note)) {}

    void say(const std::string& text) {
        if (note) note(text);
    }

    // The line; `set` runs under its lock. Never held together with `state_mu`.
    std::mutex linemu;
    std::unique_ptr<PttLine> line;
    KeyingNote note;

    std::mutex state_mu;
    std::condition_variable wake;
    std::chrono::milliseconds limit{0};
    std::optional<Clock::time_point> keyed_since;
    bool fired = false;
    bool shutdown = false;
    // Counts keyings, so that a late unkey of the watchdog never hits a newer one.
    std::atomic<uint64_t> keying{0};
};

namespace {

constexpr int kUnkeyAttempts = 3;

// With `only`, the attempts stand down once a newer keying has begun: the
// check and the unkey happen under the line lock, and a keying moves the
// count before it takes that lock, so its `set` true always comes after.
bool unkey_attempts(PttControl& c, std::optional<uint64_t> only) {
    for (int attempt = 1; attempt <= kUnkeyAttempts; ++attempt) {
        Result<void> r;
        {
            std::lock_guard lock(c.linemu);
            if (only && c.keying.load() != *only) return true;
            r = c.line->set(false);
        }
        if (r) return true;
        c.say(fmt::format("could not unkey the transmitter (attempt {} of {}): {}", attempt,
                          kUnkeyAttempts, r.error()));
    }
    return false;
}

}  // namespace

std::shared_ptr<PttControl> make_ptt_control(std::unique_ptr<PttLine> line, KeyingNote note) {
    return std::make_shared<PttControl>(std::move(line), std::move(note));
}

bool unkey_with_retries(PttControl& control) {
    return unkey_attempts(control, std::nullopt);
}

Result<void> key_transmitter(PttControl& c, bool on, std::chrono::milliseconds limit) {
    if (on) {
        {
            std::lock_guard lock(c.state_mu);
            c.keying.fetch_add(1);
            c.keyed_since = Clock::now();
            c.limit = limit;
            c.fired = false;
        }
        c.wake.notify_all();
        Result<void> r;
        {
            std::lock_guard lock(c.linemu);
            r = c.line->set(true);
        }
        if (r) return ok();
        {
            std::lock_guard lock(c.state_mu);
            c.keyed_since.reset();
        }
        c.wake.notify_all();
        unkey_with_retries(c);
        return fail(fmt::format("could not key the transmitter: {}", r.error()));
    }

    const bool released = unkey_with_retries(c);
    bool cut = false;
    {
        std::lock_guard lock(c.state_mu);
        c.keyed_since.reset();
        cut = c.fired;
        c.fired = false;
    }
    c.wake.notify_all();
    if (!released) return fail("could not unkey the transmitter");
    if (cut) return fail("the transmitter was keyed for too long and was cut off");
    return ok();
}

void ptt_watchdog(const std::shared_ptr<PttControl>& control) {
    set_current_thread_name("modem-ptt-watchdog");
    PttControl& c = *control;
    std::unique_lock lock(c.state_mu);
    while (!c.shutdown) {
        if (!c.keyed_since) {
            c.wake.wait(lock);
            continue;
        }
        const auto elapsed = Clock::now() - *c.keyed_since;
        if (elapsed < c.limit) {
            c.wake.wait_for(lock, c.limit - elapsed);
            continue;
        }
        c.keyed_since.reset();
        c.fired = true;
        const uint64_t keying = c.keying.load();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(c.limit).count();
        lock.unlock();
        c.say(fmt::format("the transmitter was keyed for over {} s and was unkeyed by the watchdog",
                          seconds));
        unkey_attempts(c, keying);
        lock.lock();
    }
}

void shutdown_ptt_control(PttControl& c) {
    {
        std::lock_guard lock(c.state_mu);
        c.shutdown = true;
    }
    c.wake.notify_all();
    unkey_with_retries(c);
}

}  // namespace corvane
