/*
 * Runs AFSK packet modems over a sound link: starting, receiving, sharing the transmitter,
 * recording, reporting stats and stopping. start_modem opens keying, then the link, builds a
 * PacketModem, files it in the registry and starts its receive and transmit threads. receive_loop
 * passes each block to any capture and to the decoder, then hands decoded KISS frames to the data
 * callback. Senders are ordered by tickets in waiting_ under mu_, with on_air_ marking the holder,
 * and changed_ wakes every waiter on each change. Stopping ends sends, stops the link, waits for
 * the air to clear, shuts keying down and joins the threads within one deadline.
 */
#include "modem/modem.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <afsk/channel_access.hpp>
#include <afsk/profile.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <corvane/wav.hpp>
#include <cstring>
#include <system_error>
#include <tuple>

#include "core/base64.hpp"
#include "core/json_read.hpp"
#include "core/os_error.hpp"

namespace corvane {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kNotRunning = "the audio modem is not running";
// Upper bound on a recording request; longer requests are cut to it.
constexpr uint32_t kMaxCaptureSeconds = 300;

// Deps installed on the registry win. Otherwise one system set, built on first use, is shared by
// every registry.
ModemDeps& deps_of(ModemRegistry& registry) {
    static ModemDeps system = system_modem_deps();
    return registry.deps ? *registry.deps : system;
}

// Rounds down, and a rate of 0 counts as 1, e.g. 1024 frames at 48000 Hz give 21 ms.
uint64_t buffer_ms(uint32_t frames, uint32_t rate) {
    return uint64_t{frames} * 1000 / (rate == 0 ? 1 : rate);
}

// Seeds the channel-access generator from the wall clock in nanoseconds at construction.
uint64_t seed_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return afsk::channel_seed(ns);
}

Result<PttRequest> read_ptt(const json& v) {
    return read_ptt_request(v);
}
Result<Cm108Request> read_cm108(const json& v) {
    return read_cm108_request(v);
}

// Takes the running capture out of a modem's slot.
std::optional<Capture> take_capture(PacketModem& modem) {
    // The slot is moved out and reset inside with_capture, so it is empty when this returns.
    return modem.with_capture([](std::optional<Capture>& slot) {
        std::optional<Capture> out = std::move(slot);
        slot.reset();
        return out;
    });
}

// The file is finished even when there is no note to report its length or error to.
void note_capture_end(const ModemNote& note, Capture& capture) {
    auto r = finish_capture(capture);
    if (!note) return;
    if (r)
        note(fmt::format("recording written: {} ({:.0f} s)", capture.path.string(), *r));
    else
        note(fmt::format("the recording could not be written: {}", r.error()));
}

// Writes what the capture still wants of the block; false on a write failure.
bool write_capture(Capture& capture, const AudioBlock& block, size_t n, std::string& error) {
    auto written = append_samples(*capture.file, std::span<const float>(block.data(), n));
    if (!written) error = written.error();
    return written.ok();
}

// Runs on the receive thread for each block. The write happens inside with_capture, but finishing
// or discarding a completed capture waits until with_capture has returned.
void feed_capture(PacketModem& modem, const AudioBlock& block, const ModemNote& note) {
    std::optional<Capture> done;
    std::optional<std::string> failed;
    modem.with_capture([&](std::optional<Capture>& slot) {
        if (!slot) return;
        Capture& c = *slot;
        // The smaller of what is still wanted and the block, e.g. 300 samples wanted of a
        // 1024-sample block writes 300 and ends the capture.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(c.wanted, block.size()));
        std::string error;
        // A failed write ends the capture at once, and the partial file is discarded below rather
        // than finished.
        if (!write_capture(c, block, n, error)) {
            failed = error;
            done = std::move(slot);
            slot.reset();
        } else {
            c.written += n;
            c.wanted -= n;
            if (c.wanted == 0) {
                done = std::move(slot);
                slot.reset();
            }
        }
    });
    if (!done) return;
    if (failed) {
        discard_capture(*done);
        if (note) note(fmt::format("the recording could not be written: {}", *failed));
    } else {
        note_capture_end(note, *done);
    }
}

std::string start_note(const SoundLinkInfo& i, uint8_t fx25_check_bytes, const std::string& profile,
                       size_t front_ends, size_t decoders,
                       const std::optional<std::string>& keying) {
    // A check byte count of 0 means frames go out as plain AX.25.
    const std::string sends = fx25_check_bytes != 0
                                  ? fmt::format("FX.25 with {} check bytes", fx25_check_bytes)
                                  : std::string("plain AX.25");
    return fmt::format(
        "modem started ({}): listening on \"{}\" ({} Hz, {} ch, {} ms buffers), transmitting on "
        "\"{}\" ({} Hz, {} ch, {} ms buffers), {} front ends and {} decoders, sends {}, keyed by "
        "{}",
        profile, i.input_name, i.input_rate, i.input_channels,
        buffer_ms(i.input_buffer, i.input_rate), i.output_name, i.output_rate, i.output_channels,
        buffer_ms(i.output_buffer, i.output_rate), front_ends, decoders, sends,
        keying ? *keying : std::string("VOX"));
}

// JSON has no NaN or infinity, so those become null.
ordered_json json_number(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// The "modem-{id}" thread's body: returns when the input channel closes.
void receive_loop(PacketModem& modem, Receiver<AudioBlock> blocks, const ModemData& data) {
    const ModemNote& note = modem.note();
    // The drop count last reported, and when. A note is written on the first drop, then at most
    // once every 30 seconds while drops keep rising.
    uint32_t reported = 0;
    auto reported_at = Clock::now();
    while (auto block = blocks.recv()) {
        feed_capture(modem, *block, note);
        // The busy flag is set right after the block is decoded, inside the same with_core call.
        afsk::BlockResult r = modem.with_core([&](PacketModem::Core& core) {
            auto result = core.receiver->process_block(*block);
            modem.set_channel_busy(core.receiver->channel_busy());
            return result;
        });
        if (r.note && note) note(*r.note);
        if (data)
            for (const auto& frame : r.kiss)
                data(modem.id(), frame);
        const uint32_t o = modem.dropped_blocks();
        const auto now = Clock::now();
        // e.g. 10 dropped blocks are reported at once. A rise to 12 five seconds later waits until
        // more than 29 whole seconds have passed since that report.
        if (o > reported &&
            (reported == 0 ||
             std::chrono::duration_cast<std::chrono::seconds>(now - reported_at).count() > 29)) {
            if (note)
                note(fmt::format(
                    "the modem is not keeping up with the sound card: {} buffers of audio dropped "
                    "so far ({} device underruns or overruns)",
                    o, modem.device_xruns()));
            reported = o;
            reported_at = now;
        }
    }
    // A capture still running when input ends is finished with what it has.
    if (auto left = take_capture(modem)) note_capture_end(note, *left);
    // The link has ended, by a stop or a sound failure: nothing more goes
    // out, and the transmitter's thread lets go of the modem.
    modem.end_sends();
}

}  // namespace

// No data folder is known here, so captures fail unless other deps supply one.
ModemDeps system_modem_deps() {
    ModemDeps d;
    d.start_link = [](std::optional<DeviceOption> input, std::optional<DeviceOption> output,
                      LinkEnding ending) {
        return start_sound_link(std::move(input), std::move(output), std::move(ending));
    };
    d.open_keying = [](const std::optional<Cm108Request>& cm108,
                       const std::optional<PttRequest>& ptt, const SoundHints& hints,
                       const KeyingNote& note) -> Result<OpenedKeying> {
        // Built once, on the first keying open.
        static const auto keying = system_keying_deps();
        return open_keying(cm108, ptt, hints, *keying, note);
    };
    d.data_folder = []() -> Result<std::filesystem::path> {
        return fail("unable to determine the app local data folder");
    };
    return d;
}

// Absent strings stay empty, maximumEffort defaults to false and fx25CheckBytes to 0. ptt, cm108
// and txAmplitude store absence as an empty optional.
Result<StartOptions> read_start_options(const json& value) {
    using namespace jsonread;
    auto rec = Record::read_object(value, "StartOptions",
                                   {{"inputId", false},
                                    {"inputName", false},
                                    {"outputId", false},
                                    {"outputName", false},
                                    {"maximumEffort", false},
                                    {"modemMode", false},
                                    {"fx25CheckBytes", false},
                                    {"ptt", false},
                                    {"cm108", false},
                                    {"txAmplitude", false}});
    if (!rec) return std::move(rec).take_error();
    StartOptions o;
    auto text = [&](std::string_view key, std::string& out) -> Result<void> {
        auto v = rec->optional<std::string>(key, as_string);
        if (!v) return std::move(v).take_error();
        if (*v) out = std::move(**v);
        return ok();
    };
    CORVANE_TRY_VOID(text("inputId", o.input_id));
    CORVANE_TRY_VOID(text("inputName", o.input_name));
    CORVANE_TRY_VOID(text("outputId", o.output_id));
    CORVANE_TRY_VOID(text("outputName", o.output_name));
    auto effort = rec->optional<bool>("maximumEffort", as_bool);
    if (!effort) return std::move(effort).take_error();
    o.maximum_effort = effort->value_or(false);
    CORVANE_TRY_VOID(text("modemMode", o.modem_mode));
    auto fx25 = rec->optional<uint8_t>("fx25CheckBytes", as_u8);
    if (!fx25) return std::move(fx25).take_error();
    o.fx25_check_bytes = fx25->value_or(0);
    auto ptt = rec->optional<PttRequest>("ptt", read_ptt);
    if (!ptt) return std::move(ptt).take_error();
    o.ptt = std::move(*ptt);
    auto cm108 = rec->optional<Cm108Request>("cm108", read_cm108);
    if (!cm108) return std::move(cm108).take_error();
    o.cm108 = std::move(*cm108);
    auto amp = rec->optional<double>("txAmplitude", as_f64);
    if (!amp) return std::move(amp).take_error();
    o.tx_amplitude = *amp;
    return o;
}

// The link's info, play queue and counters are read before the link itself is moved into link_.
PacketModem::PacketModem(uint32_t id, ModemNote note, const ModemDeps& deps, SoundLink link)
    : id_(id),
      note_(std::move(note)),
      info_(link.info),
      busy_limit_(deps.busy_limit),
      min_keying_limit_(deps.min_keying_limit),
      clock_(deps.clock),
      turn_taken_(deps.turn_taken),
      write_decoded_(deps.write_decoded),
      output_(link.play_queue),
      dropped_(link.dropped_blocks),
      xruns_(link.xruns),
      rng_(seed_now()) {
    blocks_ = std::move(link.input_blocks);
    // The stored link keeps no block channel; start_threads hands the one in blocks_ to the
    // receiver.
    link.input_blocks.reset();
    link_.emplace(std::move(link));
}

// The deadline is already past, so stopping never waits. An open capture is discarded, not
// finished.
PacketModem::~PacketModem() {
    // Never waits: whatever still runs is the finisher's.
    stop_until(Clock::time_point::min());
    std::optional<Capture> left = std::move(capture_);
    if (left) discard_capture(*left);
}

// A link without this counter reports 0.
uint32_t PacketModem::dropped_blocks() const {
    return dropped_ ? dropped_->load() : 0;
}

uint32_t PacketModem::device_xruns() const {
    return xruns_ ? xruns_->load() : 0;
}

size_t PacketModem::writes_out_of_turn() {
    return with_intake([](const Intake& intake) { return intake.early.size(); });
}

// Read together under mu_, so the four values agree.
PacketModem::Snapshot PacketModem::snapshot() const {
    std::lock_guard lock(mu_);
    return {on_air_, transmitting_, bursts_sent_, waiting_.size()};
}

void PacketModem::set_keying(std::shared_ptr<PttControl> control, Worker watchdog) {
    std::lock_guard lock(mu_);
    ptt_ = std::move(control);
    watchdog_ = std::move(watchdog);
}

// Under stop_mu_, a modem that is stopped or already started gets no threads and still succeeds.
// Both threads keep the modem alive through self. If the receiver fails to start, the transmitter
// is not tried.
Result<void> PacketModem::start_threads(std::shared_ptr<PacketModem> self, const ModemData& data) {
    std::lock_guard lock(stop_mu_);
    if (!blocks_ || stopped()) return ok();
    auto started = receiver_.start(fmt::format("modem-{}", id_),
                                   [self, blocks = std::move(*blocks_), data]() mutable {
                                       receive_loop(*self, std::move(blocks), data);
                                   });
    // Cleared whether or not the receiver started, so a second call never starts one.
    blocks_.reset();
    if (started)
        started = transmitter_.start(
            fmt::format("modem-{}-tx", id_),
            [self = std::move(self)](std::stop_token stop) { run_transmitter(*self, stop); });
    if (!started) return fail(fmt::format("could not start the modem: {}", started.error()));
    return ok();
}

// Waits in slices measured by the injected clock, each slice capped by clock_.reread so a moved
// clock is looked at again. Once the clock reaches the deadline, wait gets one last check with no
// time to wait, and its answer is returned.
template <class Wait>
bool PacketModem::wait_by_clock(Clock::time_point deadline, Wait wait) const {
    for (;;) {
        const auto now = clock_.now();
        if (now >= deadline) return wait(Clock::now());  // one look, no wait
        Clock::duration slice = deadline - now;
        if (clock_.reread) slice = std::min<Clock::duration>(slice, *clock_.reread);
        if (wait(Clock::now() + slice)) return true;
    }
}

// Sets stop, takes every queued burst out of waiting_ while leaving direct callers' tickets, and
// zeroes the waiting time. The bursts are answered only after mu_ is released.
void PacketModem::end_sends() {
    std::vector<QueuedBurst> queued;
    {
        std::lock_guard lock(mu_);
        stop.store(true);
        for (auto& w : waiting_)
            if (w.burst) queued.push_back(std::move(*w.burst));
        std::erase_if(waiting_, [](const Waiting& w) { return w.burst.has_value(); });
        waiting_seconds_ = 0;
    }
    // Wakes take_transmitter and next_burst waiters so they see the stop.
    changed_.notify_all();
    // Every queued call is answered now: none of them holds a thread to wait on.
    for (auto& q : queued)
        if (q.answer) q.answer(fail(kStopped));
}

// Sends end and the transmitter thread is asked to stop before the link stops under stop_mu_.
void PacketModem::begin_stop() {
    end_sends();
    transmitter_.request_stop();
    std::lock_guard one(stop_mu_);
    if (link_) stop_link(*link_);
}

void PacketModem::stop_until(Clock::time_point deadline) {
    begin_stop();
    std::lock_guard one(stop_mu_);
    // The keying device goes before the stop returns: a serial port is opened
    // exclusively, and the next modem may want it at once. The send holding
    // the transmitter has seen the stopped link and unkeys first; later ones
    // find the modem stopped and never touch it.
    std::shared_ptr<PttControl> control;
    {
        // Waits up to the deadline for the current holder to come off the air before taking keying
        // away.
        std::unique_lock lock(mu_);
        wait_by_clock(deadline, [&](Clock::time_point until) {
            return changed_.wait_until(lock, until, [&] { return !on_air_; });
        });
        // Taken under mu_, so keying() returns null from here on.
        control = std::move(ptt_);
    }
    // Marks the watchdog's loop to end and unkeys.
    if (control) shutdown_ptt_control(*control);
    const auto ended = [&](const Worker& w) {
        return wait_by_clock(deadline,
                             [&](Clock::time_point until) { return w.wait_ended(until); });
    };
    // Joined here once ended; past the deadline the finisher joins them.
    ended(watchdog_);
    // A join limited to the current time adds no further wait.
    watchdog_.join_until(Clock::now());
    control.reset();
    // The receiver ends once it has read what the stopped link queued.
    if (link_) {
        wait_by_clock(deadline, [&](Clock::time_point until) { return link_->wait_ended(until); });
        link_->close_until(Clock::now());
    }
    // Drops the block channel if start_threads never took it.
    blocks_.reset();
    ended(receiver_);
    receiver_.join_until(Clock::now());
    ended(transmitter_);
    transmitter_.join_until(Clock::now());
}

// Each caller takes a ticket at the back of waiting_ and waits until it is at the front with
// nothing on air, the modem stops, or its own stop is requested. A stopped modem returns an error;
// a caller's stop alone returns an empty turn.
Result<std::optional<PacketModem::Turn>> PacketModem::take_transmitter(
    const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (stopped()) return fail(kStopped);
    const uint64_t ticket = next_ticket_++;
    waiting_.push_back({ticket, std::nullopt});
    auto first = [&] { return !on_air_ && waiting_.front().ticket == ticket; };
    while (!first() && !stopped() && !stop.stop_requested())
        changed_.wait(lock, stop, [&] { return stopped() || first(); });
    // The ticket leaves however the wait ended, so it never holds back those behind it.
    std::erase_if(waiting_, [&](const Waiting& w) { return w.ticket == ticket; });
    const bool turn = !on_air_ && !stopped() && !stop.stop_requested();
    const bool was_stopped = stopped();
    // Held from here: whatever comes next, its going clears on_air_.
    std::optional<Turn> held;
    if (turn) {
        on_air_ = true;
        held.emplace(this);
    }
    lock.unlock();
    changed_.notify_all();  // the next in line may be first now
    // Called outside mu_.
    if (held && turn_taken_) turn_taken_();
    if (was_stopped) return fail(kStopped);
    return held;
}

// Queues a burst for next_burst, but refuses it when the sound already waiting plus this burst
// would pass kMaxWaitingSound. The limit applies only while something is on air or waiting, so an
// idle modem takes a burst of any length.
Result<void> PacketModem::queue_burst(QueuedBurst burst) {
    {
        std::lock_guard lock(mu_);
        if (stopped()) return fail(kStopped);
        const double most = std::chrono::duration<double>(kMaxWaitingSound).count();
        if ((on_air_ || !waiting_.empty()) && waiting_seconds_ + burst.seconds > most)
            return fail(fmt::format(
                "the modem already has {:.0f} seconds of packets waiting to be sent, and these "
                "would take {:.0f} more, over the {:.0f} seconds that may wait: nothing was sent",
                waiting_seconds_, burst.seconds, most));
        waiting_seconds_ += burst.seconds;
        waiting_.push_back({next_ticket_++, std::move(burst)});
    }
    changed_.notify_all();
    return ok();
}

// Blocks until a queued burst is at the front with nothing on air; a direct caller's ticket at the
// front holds bursts back until it leaves. Returns nothing on a modem stop or a stop request.
std::optional<std::pair<PacketModem::QueuedBurst, PacketModem::Turn>> PacketModem::next_burst(
    const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !on_air_ && !waiting_.empty() && waiting_.front().burst; };
    changed_.wait(lock, stop, [&] { return stopped() || ready(); });
    if (stopped() || !ready()) return std::nullopt;
    QueuedBurst burst = std::move(*waiting_.front().burst);
    waiting_.pop_front();
    // An empty queue zeroes the total outright, and the max keeps float rounding from taking it
    // below zero.
    waiting_seconds_ = waiting_.empty() ? 0 : std::max(0.0, waiting_seconds_ - burst.seconds);
    on_air_ = true;
    lock.unlock();
    changed_.notify_all();
    return std::pair<QueuedBurst, Turn>(std::move(burst), Turn(this));
}

// Clears both flags and wakes waiters, so the next ticket or burst can take the air.
void PacketModem::release_transmitter() {
    {
        std::lock_guard lock(mu_);
        on_air_ = false;
        transmitting_ = false;
    }
    changed_.notify_all();
}

std::shared_ptr<PttControl> PacketModem::keying() const {
    std::lock_guard lock(mu_);
    return ptt_;
}

void PacketModem::set_transmitting(bool on) {
    std::lock_guard lock(mu_);
    transmitting_ = on;
}

void PacketModem::count_burst() {
    std::lock_guard lock(mu_);
    ++bursts_sent_;
}

// Sleeps up to wait and ends early on a modem stop or a stop request. Only a modem stop makes it
// return false.
bool PacketModem::pause(std::chrono::milliseconds wait, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    const auto until = Clock::now() + wait;
    while (!stopped() && !stop.stop_requested() && Clock::now() < until) {
        changed_.wait_until(lock, stop, until, [&] { return stopped(); });
    }
    return !stopped();
}

// rng_ is drawn from under mu_.
bool PacketModem::transmit_now(uint32_t persistence) {
    std::lock_guard lock(mu_);
    return afsk::channel_transmit_now(rng_, persistence);
}

// A filed modem of another kind reads as not running.
Result<std::shared_ptr<PacketModem>> find_packet_modem(ModemRegistry& registry, uint32_t id) {
    auto found = find_modem(registry, id);
    if (!found) return std::move(found).take_error();
    auto m = std::dynamic_pointer_cast<PacketModem>(*found);
    if (!m) return fail(kNotRunning);
    return m;
}

ModemEvents modem_events(EventSink& events) {
    auto sink = share_events(events);
    ModemEvents e;
    // Each note also goes to stderr with a "modem: " prefix.
    e.note = [sink](const std::string& text) {
        fmt::print(stderr, "modem: {}\n", text);
        sink->emit("modem-note", ordered_json{{"text", text}});
    };
    e.data = [sink](uint32_t id, const std::vector<uint8_t>& kiss) {
        sink->emit("modem-data", ordered_json{{"id", id}, {"data", encode_base64(kiss)}});
    };
    // The error stays null for a close without one.
    e.closed = [sink](uint32_t id, const std::optional<std::string>& error) {
        ordered_json payload{{"id", id}, {"error", nullptr}};
        if (error) payload["error"] = *error;
        sink->emit("modem-closed", payload);
    };
    return e;
}

// Keying opens before the sound link, so a keying failure opens no audio.
Result<ordered_json> start_modem(const std::shared_ptr<ModemRegistry>& registry,
                                 const StartOptions& options, uint64_t generation,
                                 const ModemEvents& events) {
    ModemDeps& deps = deps_of(*registry);
    const uint32_t id = registry->modems.draw_id();

    SoundHints hints{options.input_name, options.output_name};
    auto keying = deps.open_keying(options.cm108, options.ptt, hints, events.note);
    if (!keying) return std::move(keying).take_error();

    // Shared with the ending handed to the link; read after filing to catch a link that ended
    // during setup.
    auto link_ended = std::make_shared<std::atomic<bool>>(false);
    ModemEnding ending;
    ending.id = id;
    ending.audio_ended = link_ended;
    ending.registry = registry;
    ending.note = events.note;
    ending.closed = events.closed;
    auto started = deps.start_link(DeviceOption{options.input_id, options.input_name},
                                   DeviceOption{options.output_id, options.output_name},
                                   modem_ending(std::move(ending)));
    // A failure drops the keying device with `keying`.
    if (!started) return std::move(started).take_error();

    auto modem = std::make_shared<PacketModem>(id, events.note, deps, std::move(started).value());
    const auto config =
        afsk::modem_config(options.modem_mode, options.maximum_effort, options.tx_amplitude);
    const SoundLinkInfo& info = modem->info();
    // The receiver is built for the input rate, and the profile it chose is read back for the note
    // and the reply.
    auto [profile, front_ends, decoders] = modem->with_core([&](PacketModem::Core& core) {
        core.receiver.emplace(config, info.input_rate);
        core.input_rate = info.input_rate;
        core.output_rate = info.output_rate;
        core.tx_amplitude = config.tx_amplitude;
        core.fx25_check_bytes = options.fx25_check_bytes;
        return std::tuple{std::string(core.receiver->profile().name),
                          core.receiver->front_ends().size(), core.receiver->decoder_count()};
    });

    // With VOX there is no line, so the modem gets no keying control or watchdog.
    if (keying->line) {
        auto control = make_ptt_control(std::move(keying->line), events.note);
        // Without a thread for it, the modem runs without a watchdog.
        Worker watchdog;
        (void)watchdog.start("modem-ptt-watchdog", [control] { ptt_watchdog(control); });
        modem->set_keying(control, std::move(watchdog));
    }

    // A refused or failed start stops the modem as it goes, here on this worker.
    auto refuse = [&](std::string text) -> Result<ordered_json> {
        modem->stop_until(deps.clock.now() + kModemStopWait);
        return fail(std::move(text));
    };
    // Filing fails when the window has loaded another page since the generation was taken; refuse
    // then stops the modem, which also lets go of keying.
    if (auto filed = registry->modems.file(
            id, modem, generation, "the window loaded another page while the modem was starting");
        !filed)
        return refuse(filed.error());
    if (link_ended->load()) {
        // The link died while the modem was being built: its own text is the answer.
        registry->modems.remove_if(id, [&](const auto& filed) { return filed == modem; });
        return refuse(modem->output().failure().value_or(
            "the sound devices stopped while the modem was starting"));
    }

    if (events.note)
        events.note(start_note(info, options.fx25_check_bytes, profile, front_ends, decoders,
                               keying->text));

    // Filed already: a stop may have ended it meanwhile, and then no receiver starts.
    if (auto r = modem->start_threads(modem, events.data); !r) {
        // The same guarded removal as above.
        registry->modems.remove_if(id, [&](const auto& filed) { return filed == modem; });
        return refuse(r.error());
    }

    ordered_json out;
    out["id"] = id;
    out["inputName"] = info.input_name;
    out["inputRate"] = info.input_rate;
    out["inputChannels"] = info.input_channels;
    out["inputBuffer"] = info.input_buffer;
    out["outputName"] = info.output_name;
    out["outputRate"] = info.output_rate;
    out["outputChannels"] = info.output_channels;
    out["outputBuffer"] = info.output_buffer;
    out["frontEnds"] = front_ends;
    out["decoders"] = decoders;
    out["modemMode"] = profile;
    out["fx25CheckBytes"] = options.fx25_check_bytes;
    // Null when keying is VOX.
    out["ptt"] = keying->text ? ordered_json(*keying->text) : ordered_json(nullptr);
    out["pttKind"] = keying->kind;
    return out;
}

namespace {

// Sends stop at once; then each modem in turn, all within one bound.
void stop_taken(ModemRegistry& registry, const std::vector<std::shared_ptr<Modem>>& taken) {
    // Every modem is marked stopped before any is waited on.
    for (const auto& m : taken)
        m->mark_stopped();
    // One deadline for the whole set, e.g. three modems share one kModemStopWait instead of each
    // getting their own.
    const auto deadline = deps_of(registry).clock.now() + kModemStopWait;
    for (const auto& m : taken)
        if (auto modem = std::dynamic_pointer_cast<PacketModem>(m)) modem->stop_until(deadline);
}

}  // namespace

void stop_modem(ModemRegistry& registry, uint32_t id) {
    // An unknown id does nothing.
    if (auto found = registry.modems.remove(id)) stop_taken(registry, {*found});
}

size_t stop_modems_for_page_load(ModemRegistry& registry) {
    // Returns how many modems were taken and stopped.
    auto taken = registry.modems.take_all();
    // In id order, all within one bound: the window's thread waits for it.
    std::vector<std::shared_ptr<Modem>> modems;
    for (const auto& [id, modem] : taken)
        modems.push_back(modem);
    stop_taken(registry, modems);
    return taken.size();
}

// An unknown id gets a full record of zero values with running false, not an error.
ordered_json modem_stats(ModemRegistry& registry, uint32_t id) {
    ordered_json out;
    auto found = find_packet_modem(registry, id);
    if (!found) {
        out["running"] = false;
        out["signalLevel"] = 0.0;
        out["framesDecoded"] = 0;
        out["fcsErrors"] = 0;
        out["framesRepaired"] = 0;
        out["modemMode"] = "";
        out["lastOffsetHz"] = nullptr;
        out["framesFx25Corrected"] = 0;
        out["framesFx25"] = 0;
        out["fx25CheckBytes"] = 0;
        out["channelBusy"] = false;
        out["transmitting"] = false;
        out["burstsSent"] = 0;
        out["overruns"] = 0;
        out["underruns"] = 0;
        out["capturing"] = false;
        out["inputName"] = "";
        out["outputName"] = "";
        return out;
    }
    PacketModem& m = **found;
    auto [s, mode, fx25] = m.with_core([](PacketModem::Core& core) {
        return std::tuple{core.receiver->stats(), std::string(core.receiver->profile().name),
                          core.fx25_check_bytes};
    });
    // The core, capture and snapshot reads are separate calls, so their values may come from
    // slightly different moments.
    const bool capturing =
        m.with_capture([](const std::optional<Capture>& slot) { return slot.has_value(); });
    const auto sending = m.snapshot();
    out["running"] = true;
    out["signalLevel"] = json_number(s.signal_level);
    out["framesDecoded"] = s.frames_decoded;
    out["fcsErrors"] = s.fcs_errors;
    out["framesRepaired"] = s.frames_repaired;
    out["modemMode"] = mode;
    out["lastOffsetHz"] = s.last_offset_hz ? json_number(*s.last_offset_hz) : nullptr;
    out["framesFx25Corrected"] = s.frames_fx25_corrected;
    out["framesFx25"] = s.frames_fx25;
    out["fx25CheckBytes"] = fx25;
    out["channelBusy"] = s.channel_busy;
    out["transmitting"] = sending.transmitting;
    out["burstsSent"] = sending.bursts_sent;
    out["overruns"] = m.dropped_blocks();
    out["underruns"] = output_underruns(m);
    out["capturing"] = capturing;
    out["inputName"] = m.info().input_name;
    out["outputName"] = m.info().output_name;
    return out;
}

Result<Capture> create_capture_wav(const std::filesystem::path& path, uint32_t rate) {
    // The user's alone, as everything in the app data folder.
    const WavWriterOptions options{
        .header_first = true, .sync = true, .permissions = 0600, .error_text = os_error_text};
    auto writer = create_wav(path.string(), rate, options);
    if (!writer) return fail(fmt::format("could not write {}: {}", path.string(), writer.error()));
    Capture c;
    c.path = path;
    c.file = std::move(writer).value();
    c.rate = rate;
    return c;
}

// Seconds are samples written over the rate, e.g. 240000 at 48000 Hz give 5.0. Finishing a second
// time fails.
Result<double> finish_capture(Capture& c) {
    if (!c.file || c.file->closed()) return fail("the recording was already closed");
    CORVANE_TRY_VOID(finish_wav(*c.file));
    return static_cast<double>(c.written) / (c.rate == 0 ? 1 : c.rate);
}

// Abandons rather than finishes the file and reports nothing.
void discard_capture(Capture& c) {
    if (c.file) abandon_wav(*c.file);
}

// Records the modem's input into the one shared file in the data folder and returns that file's
// path.
Result<std::string> modem_capture(ModemRegistry& registry, uint32_t id, uint32_t seconds) {
    auto found = find_packet_modem(registry, id);
    if (!found) return std::move(found).take_error();
    auto folder = deps_of(registry).data_folder();
    if (!folder) return std::move(folder).take_error();
    const auto path = *folder / "modem-capture.wav";

    // Every modem writes the same file: end whatever capture runs before the
    // file is created anew, so no two captures share it.
    std::vector<std::shared_ptr<PacketModem>> all;
    for (const auto& [_, m] : registry.modems.snapshot())
        if (auto p = std::dynamic_pointer_cast<PacketModem>(m)) all.push_back(std::move(p));
    for (auto& m : all)
        if (auto old = take_capture(*m)) discard_capture(*old);

    PacketModem& modem = **found;
    auto capture = create_capture_wav(path, modem.info().input_rate);
    if (!capture) return std::move(capture).take_error();
    // 0 becomes 1 and anything over the cap is cut to it, e.g. 900 asks for 300 s, which is
    // 14400000 samples at 48000 Hz.
    const uint32_t s = seconds == 0 ? 1 : std::min(seconds, kMaxCaptureSeconds);
    capture->wanted = uint64_t{modem.info().input_rate} * s;
    // A capture put in the slot after the sweep above is replaced here and discarded.
    std::optional<Capture> replaced = modem.with_capture([&](std::optional<Capture>& slot) {
        std::optional<Capture> old = std::move(slot);
        slot = std::move(capture).value();
        return old;
    });
    if (replaced) discard_capture(*replaced);
    return path.string();
}

}  // namespace corvane
