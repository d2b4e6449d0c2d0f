// Sending through a modem: KISS bursts of modem_write and the sound of SSTV
// and CW sends, each through the same gate of channel access and keying.

#include <fmt/format.h>

#include <afsk/burst.hpp>
#include <afsk/channel_access.hpp>
#include <algorithm>
#include <future>

#include "core/thread_util.hpp"
#include "modem/modem.hpp"

namespace corvane {

namespace {

using namespace std::chrono_literals;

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

// Reads the call's KISS bytes under the core lock, and takes what its burst
// is made of. The page chooses how much it sends, and every byte becomes some
// 1,600 bytes of sound: a burst longer than the longest keying, or more than
// may wait, is refused from its length alone, before anything is built.
Result<std::optional<PacketModem::QueuedBurst>> read_burst(PacketModem& modem,
                                                           const std::vector<uint8_t>& data) {
    auto read = modem.with_core([&](PacketModem::Core& core) {
        auto kiss = core.kiss_reader.read(data);
        PacketModem::QueuedBurst out;
        out.frames = afsk::apply_kiss_frames(kiss, core.kiss);
        out.kiss = core.kiss;
        out.profile = core.receiver->profile();
        out.output_rate = core.output_rate;
        out.amplitude = core.tx_amplitude;
        out.fx25_check_bytes = core.fx25_check_bytes;
        return out;
    });
    if (read.frames.empty()) return std::optional<PacketModem::QueuedBurst>();
    const double longest = std::chrono::duration<double>(kMaxKeying).count();
    const double baud = read.profile.baud;
    // Every payload byte and its frame's FCS take at least 8 bits on air: a
    // page's megabytes are refused before even their bits are counted.
    double least_bits = 0;
    for (const auto& f : read.frames)
        least_bits += 8.0 * static_cast<double>(f.size() + 2);
    if (least_bits / baud > longest) return fail(too_long_text(least_bits / baud));
    read.seconds = static_cast<double>(afsk::burst_bit_count(read.frames, read.kiss, read.profile,
                                                             read.fx25_check_bytes)) /
                   baud;
    if (read.seconds > longest) return fail(too_long_text(read.seconds));
    return std::optional<PacketModem::QueuedBurst>(std::move(read));
}

// The sound of a queued burst, built on the transmitter's thread outside
// every lock: the receiver and modem_stats never wait for it.
std::vector<float> build_sound(PacketModem::QueuedBurst& burst) {
    auto bits = afsk::burst_bits(burst.frames, burst.kiss, burst.profile, burst.fx25_check_bytes);
    std::vector<std::vector<uint8_t>>().swap(burst.frames);
    auto levels = afsk::nrzi(bits);
    std::vector<uint8_t>().swap(bits);
    return afsk::modulate(levels, burst.profile, burst.output_rate, burst.amplitude);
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

// p-persistent access with the parameters of the send. The busy limit
// counts only this wait, by the modem's clock, and the channel is always
// looked at once: time spent building the burst or waiting for the
// transmitter is no time the channel was busy. A stop of the send ends the
// wait early with success: the caller looks at it next.
Result<void> wait_for_clear_channel(PacketModem& modem, const afsk::KissParams& kiss,
                                    uint32_t busy_factor, const std::stop_token& stop) {
    const uint32_t slot_ms = afsk::channel_slot_ms(kiss.slot_time);
    const auto limit = modem.busy_limit() * busy_factor;
    const auto deadline = modem.clock().now() + limit;
    do {
        if (modem.stopped()) return fail(kStopped);
        if (stop.stop_requested()) return ok();
        if (!modem.channel_busy() && modem.transmit_now(kiss.persistence)) return ok();
        modem.pause(std::chrono::milliseconds(slot_ms), stop);
    } while (modem.clock().now() < deadline);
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

namespace {

// One queued burst, the transmitter held: built, then channel access,
// keying and playing.
Result<void> send_burst(PacketModem& modem, PacketModem::QueuedBurst& burst,
                        const std::stop_token& stop) {
    if (modem.stopped()) return fail(kStopped);
    const afsk::KissParams kiss = burst.kiss;
    const uint32_t busy_factor = afsk::channel_busy_factor(burst.profile);
    const uint32_t rate = burst.output_rate;
    auto samples = build_sound(burst);
    if (modem.stopped()) return fail(kStopped);
    CORVANE_TRY_VOID(wait_for_clear_channel(modem, kiss, busy_factor, stop));
    if (modem.stopped() || stop.stop_requested()) return fail(kStopped);
    TransmitGuard guard(modem, modem.keying());
    const auto duration =
        std::chrono::duration<double>(static_cast<double>(samples.size()) / (rate == 0 ? 1 : rate));
    const auto wanted =
        std::chrono::ceil<std::chrono::milliseconds>(duration) + std::chrono::seconds(3);
    // A failure unkeys again as the guard goes.
    CORVANE_TRY_VOID(guard.key(keying_limit(wanted, modem.min_keying_limit())));
    // The modem's stop stops its link, whose failure ends the drain, also of
    // sound the server holds whole: the transmitter's own stop comes only
    // with it.
    auto played = modem.output().play_and_drain(std::move(samples), rate, std::stop_token());
    auto finished = guard.finish();
    note_gaps(modem);
    if (!played) return std::move(played).take_error();
    if (!*played) return fail(kLinkStopped);
    if (!finished) return finished;
    modem.count_burst();
    return ok();
}

}  // namespace

void run_transmitter(PacketModem& modem, const std::stop_token& stop) {
    while (auto next = modem.next_burst(stop)) {
        auto& [burst, turn] = *next;
        WriteAnswer answer = std::move(burst.answer);
        Result<void> r = ok();
        try {
            r = send_burst(modem, burst, stop);
        } catch (const std::exception& e) {
            r = fail(fmt::format("the transmission did not finish: {}", e.what()));
        } catch (...) {
            note_caught("the transmission");
            r = fail("the transmission did not finish: unknown failure");
        }
        // Answered once the transmitter is free again.
        next.reset();
        if (answer) answer(std::move(r));
    }
}

namespace {

// Reads one write's KISS bytes and queues its burst, in the intake's turn.
// None: queued, to be answered by the transmitter or the stop; else the
// answer to give at once.
std::optional<Result<void>> take_in(PacketModem& modem, const std::vector<uint8_t>& data,
                                    const WriteAnswer& answer) {
    if (modem.stopped()) return Result<void>(fail(kStopped));
    auto burst = read_burst(modem, data);
    if (!burst) return Result<void>(std::move(burst).take_error());
    if (!*burst) return Result<void>(ok());
    (*burst)->answer = answer;
    auto queued = modem.queue_burst(std::move(**burst));
    if (!queued) return queued;
    return std::nullopt;
}

// Files a write's bytes at its place, then reads every write whose turn has
// come, this one's and those that came early behind it; their answers are
// given outside the intake's lock.
void arrive(PacketModem& modem, uint64_t place, PacketModem::ArrivedWrite write) {
    std::vector<std::pair<WriteAnswer, Result<void>>> answers;
    modem.with_intake([&](PacketModem::Intake& intake) {
        intake.early.emplace(place, std::move(write));
        while (!intake.early.empty() && intake.early.begin()->first == intake.next_read) {
            auto turn = intake.early.extract(intake.early.begin());
            ++intake.next_read;
            PacketModem::ArrivedWrite& w = turn.mapped();
            if (!w.data) continue;
            if (auto now = take_in(modem, *w.data, w.answer))
                answers.emplace_back(std::move(w.answer), std::move(*now));
        }
    });
    for (auto& [answer, r] : answers)
        if (answer) answer(std::move(r));
}

}  // namespace

WritePlace::WritePlace(PacketModem& modem) : modem_(&modem), place_(modem.take_write_place()) {}

WritePlace::~WritePlace() {
    if (!filled_) arrive(*modem_, place_, {});
}

void WritePlace::fill(std::vector<uint8_t> data, WriteAnswer answer) {
    if (filled_) return;
    filled_ = true;
    arrive(*modem_, place_, {std::move(data), std::move(answer)});
}

void submit_write(PacketModem& modem, const std::vector<uint8_t>& data, WriteAnswer answer) {
    WritePlace(modem).fill(data, std::move(answer));
}

Result<void> modem_write(PacketModem& modem, const std::vector<uint8_t>& data) {
    auto answered = std::make_shared<std::promise<Result<void>>>();
    auto result = answered->get_future();
    submit_write(modem, data, [answered](Result<void> r) { answered->set_value(std::move(r)); });
    return result.get();
}

Result<bool> transmit_via_channel(Modem& base, std::chrono::milliseconds limit,
                                  const BlockSource& source, std::stop_token stop) {
    auto* modem = dynamic_cast<PacketModem*>(&base);
    if (!modem || modem->stopped()) return fail(kStopped);
    // The send's own stop ends its waits for the transmitter and for a clear
    // channel: a page load stops sends and joins their threads on the
    // window's thread, and a burst ahead may hold the transmitter for long.
    auto turn = modem->take_transmitter(stop);
    if (!turn) return std::move(turn).take_error();
    if (!*turn) return false;
    const auto [kiss, busy_factor] = modem->with_core([](PacketModem::Core& core) {
        return std::pair{core.kiss, afsk::channel_busy_factor(core.receiver->profile())};
    });
    auto clear = wait_for_clear_channel(*modem, kiss, busy_factor, stop);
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
