#include "modem/modem.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <afsk/channel_access.hpp>
#include <afsk/profile.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <corvane/wav.hpp>
#include <cstring>
#include <system_error>

#include "core/base64.hpp"
#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "core/reaper.hpp"
#include "core/thread_util.hpp"

namespace corvane {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kNotRunning = "the audio modem is not running";
constexpr uint32_t kMaxCaptureSeconds = 300;

ModemDeps& deps_of(ModemRegistry& registry) {
    static ModemDeps system = system_modem_deps();
    return registry.deps ? *registry.deps : system;
}

uint64_t buffer_ms(uint32_t frames, uint32_t rate) {
    return uint64_t{frames} * 1000 / (rate == 0 ? 1 : rate);
}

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
    std::lock_guard lock(modem.capture_mu);
    std::optional<Capture> out = std::move(modem.capture);
    modem.capture.reset();
    return out;
}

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

void feed_capture(PacketModem& modem, const AudioBlock& block, const ModemNote& note) {
    std::optional<Capture> done;
    std::optional<std::string> failed;
    {
        std::lock_guard lock(modem.capture_mu);
        if (!modem.capture) return;
        Capture& c = *modem.capture;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(c.wanted, block.size()));
        std::string error;
        if (!write_capture(c, block, n, error)) {
            failed = error;
            done = std::move(modem.capture);
            modem.capture.reset();
        } else {
            c.written += n;
            c.wanted -= n;
            if (c.wanted == 0) {
                done = std::move(modem.capture);
                modem.capture.reset();
            }
        }
    }
    if (!done) return;
    if (failed) {
        discard_capture(*done);
        if (note) note(fmt::format("the recording could not be written: {}", *failed));
    } else {
        note_capture_end(note, *done);
    }
}

std::string start_note(const PacketModem& m, const std::string& profile, size_t front_ends,
                       size_t decoders, const std::optional<std::string>& keying) {
    const auto& i = m.info;
    const std::string sends =
        m.core.fx25_check_bytes != 0
            ? fmt::format("FX.25 with {} check bytes", m.core.fx25_check_bytes)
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

ordered_json json_number(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// The "modem-{id}" thread's body: returns when the input channel closes.
void receive_loop(PacketModem& modem, Receiver<AudioBlock> blocks, const ModemNote& note,
                  const ModemData& data) {
    const auto dropped = modem.link ? modem.link->dropped_blocks : nullptr;
    const auto xruns = modem.link ? modem.link->xruns : nullptr;
    uint32_t reported = 0;
    auto reported_at = Clock::now();
    while (auto block = blocks.recv()) {
        feed_capture(modem, *block, note);
        afsk::BlockResult r;
        {
            std::lock_guard lock(modem.core_mu);
            r = modem.core.receiver->process_block(*block);
        }
        if (r.note && note) note(*r.note);
        if (data)
            for (const auto& frame : r.kiss)
                data(modem.id, frame);
        const uint32_t o = dropped ? dropped->load() : 0;
        const auto now = Clock::now();
        if (o > reported &&
            (reported == 0 ||
             std::chrono::duration_cast<std::chrono::seconds>(now - reported_at).count() > 29)) {
            if (note)
                note(fmt::format(
                    "the modem is not keeping up with the sound card: {} buffers of audio dropped "
                    "so far ({} device underruns or overruns)",
                    o, xruns ? xruns->load() : 0));
            reported = o;
            reported_at = now;
        }
    }
    if (auto left = take_capture(modem)) note_capture_end(note, *left);
}

}  // namespace

ModemDeps system_modem_deps() {
    ModemDeps d;
    d.start_link = [](std::optional<DeviceOption> input, std::optional<DeviceOption> output,
                      LinkEnding ending) {
        return start_sound_link(std::move(input), std::move(output), std::move(ending));
    };
    d.open_keying = [](const std::optional<Cm108Request>& cm108,
                       const std::optional<PttRequest>& ptt, const SoundHints& hints,
                       const KeyingNote& note) -> Result<OpenedKeying> {
        static const auto keying = system_keying_deps();
        return open_keying(cm108, ptt, hints, *keying, note);
    };
    d.data_folder = []() -> Result<std::filesystem::path> {
        return fail("unable to determine the app local data folder");
    };
    return d;
}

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

void PacketModem::close() {
    stop.store(true);
    std::lock_guard lock(close_mu);
    if (link) stop_link(*link);
    // The receiver ends once it has read what the stopped link queued.
    if (receiver.joinable()) receiver.join();
    if (link) link->close();
    // The keying device goes before the stop answers: a serial port is opened
    // exclusively, and the next modem may want it at once. A send that holds
    // the transmitter has seen the stopped link and unkeys first; later ones
    // find the modem stopped under the transmit lock and never touch it.
    std::shared_ptr<PttControl> control;
    {
        std::lock_guard transmit(transmit_mu);
        control = std::move(ptt);
    }
    if (control) shutdown_ptt_control(*control);
    if (watchdog.joinable()) watchdog.join();
}

PacketModem::~PacketModem() {
    close();
    std::optional<Capture> left = std::move(capture);
    if (left) discard_capture(*left);
}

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
    e.note = [sink](const std::string& text) {
        fmt::print(stderr, "modem: {}\n", text);
        sink->emit("modem-note", ordered_json{{"text", text}});
    };
    e.data = [sink](uint32_t id, const std::vector<uint8_t>& kiss) {
        sink->emit("modem-data", ordered_json{{"id", id}, {"data", encode_base64(kiss)}});
    };
    e.closed = [sink](uint32_t id, const std::optional<std::string>& error) {
        ordered_json payload{{"id", id}, {"error", nullptr}};
        if (error) payload["error"] = *error;
        sink->emit("modem-closed", payload);
    };
    return e;
}

Result<ordered_json> start_modem(const std::shared_ptr<ModemRegistry>& registry,
                                 const StartOptions& options, uint64_t generation,
                                 const ModemEvents& events) {
    ModemDeps& deps = deps_of(*registry);
    const uint32_t id = registry->modems.draw_id();

    SoundHints hints{options.input_name, options.output_name};
    auto keying = deps.open_keying(options.cm108, options.ptt, hints, events.note);
    if (!keying) return std::move(keying).take_error();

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

    // Its last holder may be the main loop or its own link's ending.
    auto modem = make_reaped<PacketModem>();
    modem->id = id;
    modem->note = events.note;
    modem->info = started->info;
    modem->output = started->play_queue;
    modem->busy_limit = deps.busy_limit;
    modem->min_keying_limit = deps.min_keying_limit;
    modem->rng = seed_now();
    std::optional<Receiver<AudioBlock>> blocks = std::move(started->input_blocks);
    started->input_blocks.reset();
    modem->link.emplace(std::move(started).value());

    const auto config =
        afsk::modem_config(options.modem_mode, options.maximum_effort, options.tx_amplitude);
    auto& core = modem->core;
    core.receiver.emplace(config, modem->info.input_rate);
    core.input_rate = modem->info.input_rate;
    core.output_rate = modem->info.output_rate;
    core.tx_amplitude = config.tx_amplitude;
    core.fx25_check_bytes = options.fx25_check_bytes;
    const std::string profile(core.receiver->profile().name);
    const size_t front_ends = core.receiver->front_ends().size();
    const size_t decoders = core.receiver->decoder_count();

    if (keying->line) {
        modem->ptt = make_ptt_control(std::move(keying->line), events.note);
        // Without a thread for it, the modem runs without a watchdog.
        if (auto watchdog = start_thread("modem-ptt-watchdog",
                                         [control = modem->ptt] { ptt_watchdog(control); }))
            modem->watchdog = std::move(watchdog).value();
    }

    if (auto filed = registry->modems.file(
            id, modem, generation, "the window loaded another page while the modem was starting");
        !filed) {
        modem->stop.store(true);
        stop_link(*modem->link);
        return std::move(filed).take_error();
    }
    if (link_ended->load()) {
        // The link died while the modem was being built: its own text is the answer.
        registry->modems.remove_if(id, [&](const auto& filed) { return filed == modem; });
        modem->stop.store(true);
        std::string text = "the sound devices stopped while the modem was starting";
        {
            std::lock_guard lock(modem->output->mu);
            if (modem->output->failure) text = *modem->output->failure;
        }
        return fail(text);
    }

    if (events.note) events.note(start_note(*modem, profile, front_ends, decoders, keying->text));

    if (blocks) {
        // The modem joins its receiver before it goes.
        auto started = start_thread(fmt::format("modem-{}", modem->id),
                                    [modem = modem.get(), blocks = std::move(*blocks),
                                     note = events.note, data = events.data]() mutable {
                                        receive_loop(*modem, std::move(blocks), note, data);
                                    });
        if (!started) {
            stop_link(*modem->link);
            return fail(fmt::format("could not start the modem: {}", started.error()));
        }
        // Filed already: a stop may be closing it.
        std::lock_guard lock(modem->close_mu);
        modem->receiver = std::move(started).value();
    }

    ordered_json out;
    const auto& i = modem->info;
    out["id"] = id;
    out["inputName"] = i.input_name;
    out["inputRate"] = i.input_rate;
    out["inputChannels"] = i.input_channels;
    out["inputBuffer"] = i.input_buffer;
    out["outputName"] = i.output_name;
    out["outputRate"] = i.output_rate;
    out["outputChannels"] = i.output_channels;
    out["outputBuffer"] = i.output_buffer;
    out["frontEnds"] = front_ends;
    out["decoders"] = decoders;
    out["modemMode"] = profile;
    out["fx25CheckBytes"] = options.fx25_check_bytes;
    out["ptt"] = keying->text ? ordered_json(*keying->text) : ordered_json(nullptr);
    out["pttKind"] = keying->kind;
    return out;
}

namespace {

void close_taken(const std::shared_ptr<Modem>& found) {
    found->stop.store(true);
    if (auto modem = std::dynamic_pointer_cast<PacketModem>(found)) modem->close();
}

}  // namespace

void stop_modem(ModemRegistry& registry, uint32_t id) {
    if (auto found = registry.modems.remove(id)) close_taken(*found);
}

size_t stop_modems_for_page_load(ModemRegistry& registry) {
    auto taken = registry.modems.take_all();
    // Sends stop at once; the links end in id order, each after the one before.
    for (const auto& [id, modem] : taken)
        modem->stop.store(true);
    const size_t count = taken.size();
    if (count > 0)
        reap([taken = std::move(taken)] {
            for (const auto& [id, modem] : taken)
                close_taken(modem);
        });
    return count;
}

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
    afsk::ReceiverStats s;
    std::string mode;
    uint8_t fx25 = 0;
    {
        std::lock_guard lock(m.core_mu);
        s = m.core.receiver->stats();
        mode = std::string(m.core.receiver->profile().name);
        fx25 = m.core.fx25_check_bytes;
    }
    bool capturing = false;
    {
        std::lock_guard lock(m.capture_mu);
        capturing = m.capture.has_value();
    }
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
    out["transmitting"] = m.transmitting.load();
    out["burstsSent"] = m.bursts_sent.load();
    out["overruns"] = m.link && m.link->dropped_blocks ? m.link->dropped_blocks->load() : 0;
    out["underruns"] = output_underruns(m);
    out["capturing"] = capturing;
    out["inputName"] = m.info.input_name;
    out["outputName"] = m.info.output_name;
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

Result<double> finish_capture(Capture& c) {
    if (!c.file || c.file->closed()) return fail("the recording was already closed");
    CORVANE_TRY_VOID(finish_wav(*c.file));
    return static_cast<double>(c.written) / (c.rate == 0 ? 1 : c.rate);
}

void discard_capture(Capture& c) {
    if (c.file) abandon_wav(*c.file);
}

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
    auto capture = create_capture_wav(path, modem.info.input_rate);
    if (!capture) return std::move(capture).take_error();
    const uint32_t s = seconds == 0 ? 1 : std::min(seconds, kMaxCaptureSeconds);
    capture->wanted = uint64_t{modem.info.input_rate} * s;
    std::optional<Capture> replaced;
    {
        std::lock_guard lock(modem.capture_mu);
        replaced = std::move(modem.capture);
        modem.capture = std::move(capture).value();
    }
    if (replaced) discard_capture(*replaced);
    return path.string();
}

}  // namespace corvane
