// Sending through a modem: KISS bursts of modem_write and the sound of SSTV
// and CW sends, each through the same gate of channel access and keying.

#include <fmt/format.h>

#include <afsk/burst.hpp>
#include <afsk/channel_access.hpp>
#include <algorithm>

#include "modem/modem.hpp"

namespace corvane {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMaxKeying = std::chrono::milliseconds(600000);

std::chrono::milliseconds keying_limit(std::chrono::milliseconds wanted,
                                       std::chrono::milliseconds floor) {
    return std::min(std::max(wanted, floor), kMaxKeying);
}

std::string too_long_text(double seconds) {
    return fmt::format(
        "the packets would take {:.0f} seconds to send, longer than a transmitter may be keyed "
        "({} seconds): nothing was sent",
        seconds, std::chrono::duration_cast<std::chrono::seconds>(kMaxKeying).count());
}

// One call's frames, read and framed: waiting for the transmitter it holds
// its bits (one byte a bit), and is modulated only once it has its turn, so
// that a modem holds at most one burst of sound.
struct Framed {
    std::vector<uint8_t> bits;
    afsk::KissParams kiss;  // as this call left them
    double seconds = 0;
};

// Reads the call's KISS bytes and frames its burst, under the core lock. The
// page chooses how much it sends, and every byte becomes some 1,600 bytes of
// sound: a burst longer than the longest keying is refused before it is framed.
Result<std::optional<Framed>> frame_from_kiss(PacketModem& modem,
                                              const std::vector<uint8_t>& data) {
    return modem.with_core([&](PacketModem::Core& core) -> Result<std::optional<Framed>> {
        auto kiss = core.kiss_reader.read(data);
        auto frames = afsk::apply_kiss_frames(kiss, core.kiss);
        if (frames.empty()) return std::optional<Framed>();
        const auto& profile = core.receiver->profile();
        const double longest = std::chrono::duration<double>(kMaxKeying).count();
        // Every payload byte and its frame's FCS take at least 8 bits on air.
        double least_bits = 0;
        for (const auto& f : frames)
            least_bits += 8.0 * static_cast<double>(f.size() + 2);
        if (least_bits / profile.baud > longest)
            return fail(too_long_text(least_bits / profile.baud));
        Framed out;
        out.bits = afsk::burst_bits(frames, core.kiss, profile, core.fx25_check_bytes);
        out.kiss = core.kiss;
        out.seconds = static_cast<double>(out.bits.size()) / profile.baud;
        if (out.seconds > longest) return fail(too_long_text(out.seconds));
        return std::optional<Framed>(std::move(out));
    });
}

// The sound of a framed burst, under the core lock as the framing was.
std::vector<float> modulate(PacketModem& modem, std::vector<uint8_t> bits) {
    return modem.with_core([&](PacketModem::Core& core) {
        auto levels = afsk::nrzi(bits);
        std::vector<uint8_t>().swap(bits);
        return afsk::modulate(levels, core.receiver->profile(), core.output_rate,
                              core.tx_amplitude);
    });
}

// After a send: the first time the output is seen to have run dry inside
// sound, the user hears of it once; the statistics count every time.
void note_gaps(PacketModem& modem) {
    if (output_underruns(modem) == 0 || modem.gap_noted.exchange(true)) return;
    if (modem.note())
        modem.note()(
            "the sound output ran dry during a transmission, so what was sent had a gap (the "
            "computer may be too busy)");
}

// p-persistent access with the parameters of the send; `start` is when the
// send began (the busy limit counts from it). A stop of the send ends the
// wait early with success: the caller looks at it next.
Result<void> wait_for_clear_channel(PacketModem& modem, const afsk::KissParams& kiss,
                                    Clock::time_point start, const std::stop_token& stop) {
    const uint32_t slot_ms = afsk::channel_slot_ms(kiss.slot_time);
    const uint32_t factor = modem.with_core([](PacketModem::Core& core) {
        return afsk::channel_busy_factor(core.receiver->profile());
    });
    const auto limit = modem.busy_limit() * factor;
    const auto deadline = start + limit;
    while (Clock::now() < deadline) {
        if (modem.stopped()) return fail(kStopped);
        if (stop.stop_requested()) return ok();
        const bool busy =
            modem.with_core([](PacketModem::Core& core) { return core.receiver->channel_busy(); });
        if (!busy && modem.transmit_now(kiss.persistence)) return ok();
        modem.pause(std::chrono::milliseconds(slot_ms), stop);
    }
    const std::string text = fmt::format("the channel was busy for {:.0f} seconds",
                                         std::chrono::duration<double>(limit).count());
    if (modem.note()) modem.note()(fmt::format("{}: the packet was not transmitted", text));
    return fail(text);
}

// One send's keying: clears `transmitting` and unkeys when it ends.
class TransmitGuard {
  public:
    TransmitGuard(PacketModem& modem, std::shared_ptr<PttControl> ptt)
        : modem_(modem), ptt_(std::move(ptt)) {
        modem_.set_transmitting(true);
    }
    ~TransmitGuard() {
        auto r = finish();
        if (!r && modem_.note()) modem_.note()(r.error());
    }
    TransmitGuard(const TransmitGuard&) = delete;
    TransmitGuard& operator=(const TransmitGuard&) = delete;

    Result<void> key(std::chrono::milliseconds limit) {
        if (!ptt_) return ok();
        return key_transmitter(*ptt_, true, limit);
    }
    Result<void> finish() {
        modem_.set_transmitting(false);
        if (!active_) return ok();
        active_ = false;
        if (ptt_) return key_transmitter(*ptt_, false);
        return ok();
    }

  private:
    PacketModem& modem_;
    std::shared_ptr<PttControl> ptt_;
    bool active_ = true;
};

}  // namespace

uint32_t output_underruns(const PacketModem& modem) {
    return modem.output().snapshot().underruns;
}

Result<void> modem_write(PacketModem& modem, const std::vector<uint8_t>& data) {
    if (modem.stopped()) return fail(kStopped);
    const auto start = Clock::now();
    auto framed = frame_from_kiss(modem, data);
    if (!framed) return std::move(framed).take_error();
    if (!*framed) return ok();

    auto turn = modem.take_transmitter((*framed)->seconds, std::stop_token{});
    if (!turn) return std::move(turn).take_error();
    const afsk::KissParams kiss = (*framed)->kiss;
    auto samples = modulate(modem, std::move((*framed)->bits));
    framed->reset();
    if (modem.stopped()) return fail(kStopped);
    CORVANE_TRY_VOID(wait_for_clear_channel(modem, kiss, start, std::stop_token{}));
    const uint32_t rate = modem.info().output_rate;
    TransmitGuard guard(modem, modem.keying());
    const auto duration =
        std::chrono::duration<double>(static_cast<double>(samples.size()) / (rate == 0 ? 1 : rate));
    const auto wanted =
        std::chrono::ceil<std::chrono::milliseconds>(duration) + std::chrono::seconds(3);
    // A failure unkeys again as the guard goes.
    CORVANE_TRY_VOID(guard.key(keying_limit(wanted, modem.min_keying_limit())));
    auto played = modem.output().play_and_drain(std::move(samples), rate, std::stop_token{});
    auto finished = guard.finish();
    note_gaps(modem);
    if (!played) return std::move(played).take_error();
    if (!finished) return finished;
    modem.count_burst();
    return ok();
}

Result<bool> transmit_via_channel(Modem& base, std::chrono::milliseconds limit,
                                  const BlockSource& source, std::stop_token stop) {
    auto* modem = dynamic_cast<PacketModem*>(&base);
    if (!modem || modem->stopped()) return fail(kStopped);
    const auto start = Clock::now();
    // The send's own stop ends its waits for the transmitter and for a clear
    // channel: a page load stops sends and joins their threads on the
    // window's thread, and a burst ahead may hold the transmitter for long.
    auto turn = modem->take_transmitter(0, stop);
    if (!turn) return std::move(turn).take_error();
    if (!*turn) return false;
    const auto kiss = modem->with_core([](PacketModem::Core& core) { return core.kiss; });
    auto clear = wait_for_clear_channel(*modem, kiss, start, stop);
    if (!clear) return std::move(clear).take_error();
    if (stop.stop_requested()) return false;
    TransmitGuard guard(*modem, modem->keying());
    CORVANE_TRY_VOID(guard.key(keying_limit(limit, modem->min_keying_limit())));
    const uint32_t rate = modem_output_rate(*modem);
    auto played = pump_playback(modem->output(), rate, source, stop, 500ms);
    auto finished = guard.finish();
    note_gaps(*modem);
    if (!played) return played;
    if (!finished) return std::move(finished).take_error();
    return *played;
}

uint32_t modem_output_rate(Modem& base) {
    auto* modem = dynamic_cast<PacketModem*>(&base);
    if (!modem) return 0;
    return modem->with_core([](PacketModem::Core& core) { return core.output_rate; });
}

}  // namespace corvane
