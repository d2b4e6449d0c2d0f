/*
 * Turns send options into a plan, the plan into a chain of sample sources, and the chain into
 * either a live send on the "sstv-send" thread or a 12000 Hz WAV file. read_send_options parses
 * the JSON; load_send_picture checks the mode, the identification size and the total length, then
 * scales the picture; build_send_sound chains silence, the line-counting encoder, an optional
 * Morse identification and closing silence. The encoder writes a shared line counter that the send
 * thread's progress and details callbacks read. A static mutex lets only one export run at a time,
 * because each export empties its target folder.
 */
#include "sstv/sstv_send.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <corvane/cw/morse.hpp>
#include <corvane/sstv/encoder.hpp>
#include <corvane/wav.hpp>
#include <system_error>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "corvane/numeric.hpp"
#include "send/send_thread.hpp"
#include "sstv/save_copy.hpp"
#include "sstv/send_picture.hpp"

namespace corvane::sstv {

namespace {

// Used through fmt::runtime, so its single placeholder for the reason is checked at run time.
constexpr std::string_view kNotSent = "Could not send the picture: {}";

// The encoder, storing its finished lines after every fill.
class LineCountingEncoder final : public SampleSource {
  public:
    LineCountingEncoder(Encoder encoder, std::shared_ptr<std::atomic<uint64_t>> lines)
        : encoder_(std::move(encoder)), lines_(std::move(lines)) {}
    // The count is stored after every fill, so readers on other threads lag by at most one buffer
    // of samples.
    std::optional<size_t> fill(std::span<float> buffer) override {
        auto n = encoder_.fill(buffer);
        lines_->store(encoder_.lines_done());
        return n;
    }

  private:
    Encoder encoder_;
    // Shared with the progress and details callbacks of start_sstv_send, which read it while the
    // send thread fills.
    std::shared_ptr<std::atomic<uint64_t>> lines_;
};

// Unicode white space off both ends.
std::string trim_unicode_space(std::string_view text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    while (begin < end) {
        // glib returns (gunichar)-1 or -2 for invalid or cut-off sequences, both at least
        // 0xFFFFFFFE, so trimming stops at bad bytes instead of skipping them.
        gunichar c = g_utf8_get_char_validated(begin, end - begin);
        if (c >= 0xFFFFFFFE || !g_unichar_isspace(c)) break;
        begin = g_utf8_next_char(begin);
    }
    while (end > begin) {
        // With no character start found before end, the check falls back to the span starting at
        // begin.
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev) prev = begin;
        gunichar c = g_utf8_get_char_validated(prev, end - prev);
        if (c >= 0xFFFFFFFE || !g_unichar_isspace(c)) break;
        end = prev;
    }
    // For " A" followed by an ideographic space (U+3000), both loops step past the spaces and the
    // result is "A".
    return std::string(begin, end);
}

int64_t samples_of(double seconds, double rate) {
    // Gives the trunc(seconds × rate) sample counts the header describes; 0.5 s at 12000 Hz is
    // 6000 samples.
    return saturating_cast<int64_t>(seconds * rate);
}

// The identification's length with the gap before it; 0 without one. Counted,
// not keyed: the text is the page's.
double id_seconds(const std::string& cw_id, double cw_wpm) {
    const std::string text = trim_unicode_space(cw_id);
    if (text.empty()) return 0;
    auto seconds = cw::MorseSender::seconds_of(text, cw_wpm, cw_wpm);
    // The extra 0.1 s is the silence build_send_sound puts before the Morse; settings seconds_of
    // refuses count as no identification.
    return seconds ? *seconds + 0.1 : 0;
}

// The identification's sender, or none (no text, or settings it refuses).
std::unique_ptr<cw::MorseSender> identification(const SendPlan& plan, double rate) {
    // Trimmed the same way as in id_seconds and start_sstv_send, so all three agree on whether
    // there is an identification.
    const std::string text = trim_unicode_space(plan.cw_id);
    if (text.empty()) return nullptr;
    auto sender = cw::MorseSender::create(text, plan.cw_wpm, plan.cw_wpm, plan.cw_pitch_hz, rate);
    if (!sender) return nullptr;
    sender->hold = plan.cw_hold;
    // A hold share the sender refuses drops the whole identification; the picture is still sent.
    if (!sender->set_hold_share(plan.cw_hold_level)) return nullptr;
    return std::make_unique<cw::MorseSender>(std::move(sender).value());
}

// Writes the sound into the file and finishes it; the file is closed on return.
corvane::Result<void> render_wav(SampleSource& sound, WavWriter wav,
                                 const std::function<bool()>& stopped) {
    // fill answers none at the end of the sound, which ends the loop.
    std::vector<float> buffer(4096);
    while (auto n = sound.fill(buffer)) {
        // Asked after each fill and before writing, so a stop discards the block just made; an
        // empty function never stops.
        if (stopped && stopped()) return corvane::fail("stopped");
        CORVANE_TRY_VOID(append_samples(wav, std::span<const float>(buffer.data(), *n)));
    }
    // Reached only when the sound ran out; on a failure the caller deletes the unfinished file.
    return finish_wav(wav);
}

}  // namespace

corvane::Result<SendOptions> read_send_options(const nlohmann::json& value) {
    using namespace jsonread;
    // The flag beside each key marks it required: only picture, modesJson and mode must be
    // present.
    auto rec = Record::read_object(value, "SendOptions",
                                   {{"picture", true},
                                    {"modesJson", true},
                                    {"mode", true},
                                    {"cwId", false},
                                    {"cwWpm", false},
                                    {"cwPitchHz", false},
                                    {"cwHold", false},
                                    {"cwHoldLevel", false},
                                    {"channel", false},
                                    {"outputId", false},
                                    {"outputName", false}});
    if (!rec) return std::move(rec).take_error();
    SendOptions o;
    // An absent key leaves the field's default, so cwWpm stays 20 and cwPitchHz 800 when omitted.
    auto text = [&](std::string_view key, std::string& out) -> corvane::Result<void> {
        auto v = rec->optional<std::string>(key, as_string);
        if (!v) return std::move(v).take_error();
        if (*v) out = std::move(**v);
        return corvane::ok();
    };
    auto number = [&](std::string_view key, double& out) -> corvane::Result<void> {
        auto v = rec->optional<double>(key, as_f64);
        if (!v) return std::move(v).take_error();
        if (*v) out = **v;
        return corvane::ok();
    };
    auto picture = rec->required<std::string>("picture", as_string);
    if (!picture) return std::move(picture).take_error();
    o.picture = std::move(*picture);
    auto modes = rec->required<std::string>("modesJson", as_string);
    if (!modes) return std::move(modes).take_error();
    o.modes_json = std::move(*modes);
    auto mode = rec->required<std::string>("mode", as_string);
    if (!mode) return std::move(mode).take_error();
    o.mode = std::move(*mode);
    CORVANE_TRY_VOID(text("cwId", o.cw_id));
    CORVANE_TRY_VOID(number("cwWpm", o.cw_wpm));
    CORVANE_TRY_VOID(number("cwPitchHz", o.cw_pitch_hz));
    auto hold = rec->optional<bool>("cwHold", as_bool);
    if (!hold) return std::move(hold).take_error();
    o.cw_hold = hold->value_or(false);
    CORVANE_TRY_VOID(number("cwHoldLevel", o.cw_hold_level));
    auto channel = rec->optional<uint32_t>("channel", as_u32);
    if (!channel) return std::move(channel).take_error();
    // Absence is kept as an empty optional and passed to claim_send unchanged.
    o.channel = *channel;
    CORVANE_TRY_VOID(text("outputId", o.output_id));
    CORVANE_TRY_VOID(text("outputName", o.output_name));
    return o;
}

double hold_share_of(double level) {
    // 0.5 gives 0.5; 0, 1.5 or NaN (every comparison false) give 0.1.
    return level > 0 && level <= 1 ? level : 0.1;
}

corvane::Result<SendPlan> load_send_picture(const SendOptions& options,
                                            const PictureResolver& resolve) {
    auto mode = find_mode(options.modes_json, options.mode);
    if (!mode) return corvane::fail(mode.error());
    // Measured in bytes of the untrimmed text, before the picture file is touched.
    if (options.cw_id.size() > kMaxSendTextBytes) {
        return corvane::fail(fmt::format(
            "the identification is longer than the {} bytes a send takes", kMaxSendTextBytes));
    }
    // Uses sound_seconds, the length really produced, so a negative lead-in cannot push a long
    // sound past the check.
    CORVANE_TRY_VOID(check_send_length(sound_seconds(*mode, options.cw_id, options.cw_wpm)));
    auto path = resolve(options.picture);
    if (!path) return corvane::fail("no picture to send");
    auto picture = read_send_png(*path);
    if (!picture) return std::move(picture).take_error();
    // Negative mode sizes become 0 and larger ones are capped at UINT32_MAX before scaling.
    const auto width = static_cast<uint32_t>(std::clamp<int64_t>(mode->width, 0, UINT32_MAX));
    const auto height = static_cast<uint32_t>(std::clamp<int64_t>(mode->height, 0, UINT32_MAX));
    SendPlan plan;
    plan.pixels = scale_nearest(*picture, width, height);
    plan.mode = std::move(mode).value();
    plan.cw_id = options.cw_id;
    plan.cw_wpm = options.cw_wpm;
    plan.cw_pitch_hz = options.cw_pitch_hz;
    // Normalised here so the plan always holds a share within (0, 1].
    plan.cw_hold_level = hold_share_of(options.cw_hold_level);
    plan.cw_hold = options.cw_hold;
    return plan;
}

corvane::Result<std::unique_ptr<SampleSource>> build_send_sound(
    const SendPlan& plan, double rate, std::shared_ptr<std::atomic<uint64_t>> lines_sent) {
    auto encoder = Encoder::create(plan.mode, plan.pixels, rate);
    if (!encoder) return corvane::fail(encoder.error());
    std::vector<std::unique_ptr<SampleSource>> chain;
    // At 12000 Hz: 6000 zeros, the picture, then 1200 zeros and the Morse if there is an
    // identification, then 3600 zeros.
    chain.push_back(std::make_unique<SilenceSource>(samples_of(0.5, rate)));
    chain.push_back(
        std::make_unique<LineCountingEncoder>(std::move(encoder).value(), std::move(lines_sent)));
    if (auto id = identification(plan, rate)) {
        chain.push_back(std::make_unique<SilenceSource>(samples_of(0.1, rate)));
        chain.push_back(std::move(id));
    }
    chain.push_back(std::make_unique<SilenceSource>(samples_of(0.3, rate)));
    return std::unique_ptr<SampleSource>(std::make_unique<ChainSource>(std::move(chain)));
}

double send_seconds(const SstvMode& mode, const std::string& cw_id, double cw_wpm, double) {
    // Example: 256 scans of 100 ms with no lead-in give (25600 + 910) / 1000 = 26.51 s, and with
    // the 0.5 s and 0.3 s silences 27.31 s without identification. Unlike sound_seconds, a
    // negative lead-in shortens this figure.
    const double picture =
        (static_cast<double>(mode.scans()) * mode.scan_ms + 910 + mode.lead_in_ms) / 1000;
    return ((picture + 0.5) + id_seconds(cw_id, cw_wpm)) + 0.3;
}

double sound_seconds(const SstvMode& mode, const std::string& cw_id, double cw_wpm) {
    // The encoder makes no lead-in of a negative length.
    const double picture =
        (static_cast<double>(mode.scans()) * mode.scan_ms + 910 + std::max(0.0, mode.lead_in_ms)) /
        1000;
    return ((picture + 0.5) + id_seconds(cw_id, cw_wpm)) + 0.3;
}

corvane::Result<std::string> start_sstv_send(SendContext context, const SendOptions& options,
                                             const PictureResolver& resolve,
                                             ModemRegistry& modems) {
    // Refused before any picture is read or any output claimed.
    if (send_job_running(context.slot))
        return corvane::fail(
            fmt::format(fmt::runtime(kNotSent), "a picture is already being sent"));
    auto plan = load_send_picture(options, resolve);
    if (!plan) return corvane::fail(fmt::format(fmt::runtime(kNotSent), plan.error()));
    // Claimed only after the plan loaded, so a bad picture or mode never takes the output.
    auto claimed = claim_send(context.inputs, "a picture", options.channel,
                              DeviceOption{options.output_id, options.output_name}, modems);
    if (!claimed) return corvane::fail(fmt::format(fmt::runtime(kNotSent), claimed.error()));
    // Shared with the make and details callbacks, which run on the send thread after this returns.
    auto p = std::make_shared<SendPlan>(std::move(plan).value());
    const uint64_t height = static_cast<uint64_t>(std::max<int64_t>(0, p->mode.height));
    const bool has_id = !trim_unicode_space(p->cw_id).empty();
    auto lines = std::make_shared<std::atomic<uint64_t>>(0);
    SendWork work;
    work.limit = send_keying_limit(send_seconds(p->mode, p->cw_id, p->cw_wpm, p->cw_pitch_hz));
    // Built at the rate of the claimed output and read out in send_block_size(rate) blocks.
    work.make = [p, lines](uint32_t rate,
                           const std::optional<DeviceOption>&) -> corvane::Result<BlockSource> {
        auto sound = build_send_sound(*p, rate, lines);
        if (!sound) return std::move(sound).take_error();
        return block_reader(std::move(sound).value(), send_block_size(rate));
    };
    // With height 256 and 256 lines done, the part reads "id" if there is an identification;
    // without one it stays "picture".
    work.progress = [lines, height, has_id] {
        const uint64_t done = lines->load();
        nlohmann::ordered_json j;
        j["linesSent"] = done;
        j["height"] = height;
        j["part"] = has_id && done >= height ? "id" : "picture";
        return j;
    };
    work.details = [p, lines, height] {
        nlohmann::ordered_json j;
        j["mode"] = p->mode.name;
        j["linesSent"] = lines->load();
        j["height"] = height;
        return j;
    };
    static constexpr SendKind kind{
        "sstv-send", "sstv-send-progress", {"sstv-note", "SSTV not sent: ", "sstv-send-finished"}};
    auto started =
        start_send_thread(kind, std::move(context), std::move(claimed).value(), std::move(work));
    if (!started) return corvane::fail(fmt::format(fmt::runtime(kNotSent), started.error()));
    return started;
}

corvane::Result<ExportedSound> export_send_sound(const SendOptions& options,
                                                 const PictureResolver& resolve,
                                                 const std::filesystem::path& folder,
                                                 const std::string& name,
                                                 const std::function<bool()>& stopped) {
    auto plan = load_send_picture(options, resolve);
    if (!plan) return corvane::fail(fmt::format(fmt::runtime(kNotSent), plan.error()));
    auto making = [](const std::string& why) {
        return corvane::fail(
            fmt::format(fmt::runtime(kNotSent), "could not make the sound: " + why));
    };
    // One export at a time: the next one empties the folder a running one writes into.
    static std::mutex exporting;
    std::lock_guard lock(exporting);
    std::error_code ec;
    // The error is ignored: a folder that does not exist yet is not a failure.
    std::filesystem::remove_all(folder, ec);
    ExportedSound out{sanitize_file_name(name, "SSTV") + ".wav", {}};
    out.path = folder / out.file_name;
    // A fresh counter, since nothing reads an export's progress; 12000 must match the rate passed
    // to create_wav or the file plays at the wrong speed.
    auto sound = build_send_sound(*plan, 12000, std::make_shared<std::atomic<uint64_t>>(0));
    if (!sound) return making(sound.error());
    if (auto made = make_folders(folder); !made) return making(made.error());
    auto wav = create_wav(out.path.string(), 12000);
    if (!wav) return making(wav.error());
    auto written = render_wav(**sound, std::move(wav).value(), stopped);
    if (!written) {
        // A stopped or failed export leaves no partial file behind.
        std::filesystem::remove(out.path, ec);
        return making(written.error());
    }
    return out;
}

}  // namespace corvane::sstv
