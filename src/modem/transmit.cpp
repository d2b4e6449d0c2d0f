// Sending through a modem: KISS bursts of modem_write and the sound of SSTV
// and CW sends, each through the same gate of channel access and keying.

#include <fmt/format.h>

#include <afsk/burst.hpp>
#include <afsk/channel_access.hpp>
#include <algorithm>
#include <thread>

#include "modem/modem.hpp"

namespace corvane {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kStopped = "the modem is not running";
const char* const kStall = "the sound output stopped taking audio during the transmission";
constexpr auto kMaxKeying = std::chrono::milliseconds(600000);

std::chrono::milliseconds keying_limit(std::chrono::milliseconds wanted,
                                       std::chrono::milliseconds floor) {
    return std::min(std::max(wanted, floor), kMaxKeying);
}

struct Burst {
    std::vector<float> samples;
    uint32_t rate = 0;
};

std::string too_long_text(double seconds) {
    return fmt::format(
        "the packets would take {:.0f} seconds to send, longer than a transmitter may be keyed "
        "({} seconds): nothing was sent",
        seconds, std::chrono::duration_cast<std::chrono::seconds>(kMaxKeying).count());
}

// Reads the call's KISS bytes and builds its burst, under the core lock. The
// page chooses how much it sends, and every byte becomes some 1,600 bytes of
// sound: a burst longer than the longest keying is refused before it is built.
Result<std::optional<Burst>> build_from_kiss(PacketModem& modem, const std::vector<uint8_t>& data) {
    std::lock_guard lock(modem.core_mu);
    auto& core = modem.core;
    auto kiss = core.kiss_reader.read(data);
    auto frames = afsk::apply_kiss_frames(kiss, core.kiss);
    if (frames.empty()) return std::optional<Burst>();
    const auto& profile = core.receiver->profile();
    const double longest = std::chrono::duration<double>(kMaxKeying).count();
    // Every payload byte and its frame's FCS take at least 8 bits on air.
    double least_bits = 0;
    for (const auto& f : frames)
        least_bits += 8.0 * static_cast<double>(f.size() + 2);
    if (least_bits / profile.baud > longest) return fail(too_long_text(least_bits / profile.baud));
    auto bits = afsk::burst_bits(frames, core.kiss, profile, core.fx25_check_bytes);
    const double seconds = static_cast<double>(bits.size()) / profile.baud;
    if (seconds > longest) return fail(too_long_text(seconds));
    Burst b;
    b.rate = core.output_rate;
    b.samples = afsk::modulate(afsk::nrzi(bits), profile, core.output_rate, core.tx_amplitude);
    return std::optional<Burst>(std::move(b));
}

// After a send: the first time the output is seen to have run dry inside
// sound, the user hears of it once; the statistics count every time.
void note_gaps(PacketModem& modem) {
    if (output_underruns(modem) == 0 || modem.gap_noted.exchange(true)) return;
    if (modem.note)
        modem.note(
            "the sound output ran dry during a transmission, so what was sent had a gap (the "
            "computer may be too busy)");
}

}  // namespace

uint32_t output_underruns(const PacketModem& modem) {
    if (!modem.output) return 0;
    std::lock_guard lock(modem.output->mu);
    return modem.output->underruns;
}

TransmitGuard::TransmitGuard(PacketModem& modem) : modem_(modem) {}

TransmitGuard::~TransmitGuard() {
    auto r = finish();
    if (!r && modem_.note) modem_.note(r.error());
}

Result<void> TransmitGuard::finish() {
    modem_.transmitting.store(false);
    if (!active_) return ok();
    active_ = false;
    if (modem_.ptt) return key_transmitter(*modem_.ptt, false);
    return ok();
}

Result<void> play_burst(PlayQueue& queue, uint32_t rate, const std::vector<float>& samples) {
    const double seconds = static_cast<double>(samples.size()) / (rate == 0 ? 1 : rate);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(2 * seconds + 1.0));
    std::unique_lock lock(queue.mu);
    if (queue.failure) return fail(*queue.failure);
    queue.samples = samples;
    queue.read_position = 0;
    queue.drain.reset();
    queue.active = false;
    queue.finished = false;
    const bool woke = queue.cv.wait_until(
        lock, deadline, [&] { return queue.failure.has_value() || queue.drain.has_value(); });
    if (woke && !queue.failure) {
        const auto until = *queue.drain + 30ms;
        lock.unlock();
        std::this_thread::sleep_until(until);
        return ok();
    }
    std::string text = queue.failure ? *queue.failure : std::string(kStall);
    queue.samples.clear();
    queue.read_position = 0;
    return fail(text);
}

Result<void> wait_for_clear_channel(PacketModem& modem, Clock::time_point start,
                                    const std::atomic<bool>* send_stop) {
    uint32_t persistence = 0;
    uint32_t slot_ms = 0;
    uint32_t factor = 1;
    {
        std::lock_guard lock(modem.core_mu);
        persistence = modem.core.kiss.persistence;
        slot_ms = afsk::channel_slot_ms(modem.core.kiss.slot_time);
        factor = afsk::channel_busy_factor(modem.core.receiver->profile());
    }
    const auto limit = modem.busy_limit * factor;
    const auto deadline = start + limit;
    while (Clock::now() < deadline) {
        if (modem.stop.load()) return fail(kStopped);
        if (send_stop && send_stop->load()) return ok();
        bool busy = false;
        {
            std::lock_guard lock(modem.core_mu);
            busy = modem.core.receiver->channel_busy();
        }
        if (!busy) {
            std::lock_guard lock(modem.rng_mu);
            if (afsk::channel_transmit_now(modem.rng, persistence)) return ok();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(slot_ms));
    }
    const std::string text = fmt::format("the channel was busy for {:.0f} seconds",
                                         std::chrono::duration<double>(limit).count());
    if (modem.note) modem.note(fmt::format("{}: the packet was not transmitted", text));
    return fail(text);
}

Result<void> modem_write(PacketModem& modem, const std::vector<uint8_t>& data) {
    if (modem.stop.load()) return fail(kStopped);
    const auto start = Clock::now();
    auto built = build_from_kiss(modem, data);
    if (!built) return std::move(built).take_error();
    auto& burst = *built;
    if (!burst) return ok();

    std::lock_guard transmit(modem.transmit_mu);
    if (modem.stop.load()) return fail(kStopped);
    CORVANE_TRY_VOID(wait_for_clear_channel(modem, start));
    TransmitGuard guard(modem);
    modem.transmitting.store(true);
    if (modem.ptt) {
        const auto duration = std::chrono::duration<double>(
            static_cast<double>(burst->samples.size()) / (burst->rate == 0 ? 1 : burst->rate));
        const auto wanted =
            std::chrono::ceil<std::chrono::milliseconds>(duration) + std::chrono::seconds(3);
        auto keyed =
            key_transmitter(*modem.ptt, true, keying_limit(wanted, modem.min_keying_limit));
        if (!keyed) return keyed;  // the guard unkeys again as it goes
    }
    auto played = play_burst(*modem.output, burst->rate, burst->samples);
    auto finished = guard.finish();
    note_gaps(modem);
    if (!played) return played;
    if (!finished) return finished;
    modem.bursts_sent.fetch_add(1);
    return ok();
}

Result<bool> transmit_via_channel(Modem& base, std::chrono::milliseconds limit,
                                  const BlockSource& source, const std::atomic<bool>& stop) {
    auto* modem = dynamic_cast<PacketModem*>(&base);
    if (!modem || modem->stop.load()) return fail(kStopped);
    const auto start = Clock::now();
    // The send's own stop ends its waits for the transmitter and for a clear
    // channel: a page load stops sends and joins their threads on the
    // window's thread, and a burst ahead may hold the transmitter for long.
    std::unique_lock transmit(modem->transmit_mu, std::defer_lock);
    while (!transmit.try_lock() && !stop.load() && !modem->stop.load())
        std::this_thread::sleep_for(10ms);
    if (modem->stop.load()) return fail(kStopped);
    if (stop.load()) return false;
    auto clear = wait_for_clear_channel(*modem, start, &stop);
    if (!clear) return std::move(clear).take_error();
    if (stop.load()) return false;
    TransmitGuard guard(*modem);
    modem->transmitting.store(true);
    if (modem->ptt) {
        auto keyed =
            key_transmitter(*modem->ptt, true, keying_limit(limit, modem->min_keying_limit));
        if (!keyed) return std::move(keyed).take_error();
    }
    uint32_t rate = modem_output_rate(*modem);
    auto played = pump_playback(*modem->output, rate, source, stop, 500ms);
    auto finished = guard.finish();
    note_gaps(*modem);
    if (!played) return played;
    if (!finished) return std::move(finished).take_error();
    return *played;
}

uint32_t modem_output_rate(Modem& base) {
    auto* modem = dynamic_cast<PacketModem*>(&base);
    if (!modem) return 0;
    std::lock_guard lock(modem->core_mu);
    return modem->core.output_rate;
}

}  // namespace corvane
