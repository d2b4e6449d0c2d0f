/*
 * Turns a cw_send request into a running send. read_send_options checks the JSON record,
 * make_send_plan fills in defaults, and cw_send_seconds_at_48k measures the length. start_cw_send
 * then checks, claims the output and starts the "cw-send" thread. That thread's make builds a
 * fresh MorseSender at the device rate and wraps it in silence; its progress is copied into a
 * shared position that the progress callback reports against the text's UTF-16 length.
 */
#include "cw/cw_send.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <system_error>
#include <vector>

#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "corvane/numeric.hpp"
#include "send/send_thread.hpp"

namespace corvane::cw {

namespace {

// Every failure from start_cw_send uses this one format, with the reason filled in.
constexpr std::string_view kNotSent = "Could not send CW: {}";

// The sound: silence, the sender, silence.
std::shared_ptr<sstv::SampleSource> send_sound(std::shared_ptr<MorseSender> sender, double rate) {
    // The chain owns its sources; the sender stays shared for its progress.
    class Shared final : public sstv::SampleSource {
      public:
        explicit Shared(std::shared_ptr<MorseSender> s) : s_(std::move(s)) {}
        std::optional<size_t> fill(std::span<float> b) override { return s_->fill(b); }

      private:
        std::shared_ptr<MorseSender> s_;
    };
    std::vector<std::unique_ptr<sstv::SampleSource>> chain;
    // Both silences are converted to samples at the rate: at 48000 Hz, 0.3 s is 14400 samples and
    // 0.2 s is 9600. saturating_cast keeps an extreme rate from overflowing int64.
    chain.push_back(std::make_unique<sstv::SilenceSource>(saturating_cast<int64_t>(0.3 * rate)));
    chain.push_back(std::make_unique<Shared>(std::move(sender)));
    chain.push_back(std::make_unique<sstv::SilenceSource>(saturating_cast<int64_t>(0.2 * rate)));
    return std::make_shared<sstv::ChainSource>(std::move(chain));
}

}  // namespace

corvane::Result<SendOptions> read_send_options(const nlohmann::json& value) {
    using namespace jsonread;
    // The flag in each pair marks a required key: text, wpm and pitchHz must be present.
    auto rec = Record::read_object(value, "SendOptions",
                                   {{"text", true},
                                    {"wpm", true},
                                    {"spacingWpm", false},
                                    {"pitchHz", true},
                                    {"hold", false},
                                    {"holdLevel", false},
                                    {"channel", false},
                                    {"outputId", false},
                                    {"outputName", false}});
    if (!rec) return std::move(rec).take_error();
    SendOptions o;
    auto text = rec->required<std::string>("text", as_string);
    if (!text) return std::move(text).take_error();
    o.text = std::move(*text);
    auto wpm = rec->required<double>("wpm", as_f64);
    if (!wpm) return std::move(wpm).take_error();
    o.wpm = *wpm;
    auto spacing = rec->optional<double>("spacingWpm", as_f64);
    if (!spacing) return std::move(spacing).take_error();
    o.spacing_wpm = spacing->value_or(0);
    auto pitch = rec->required<double>("pitchHz", as_f64);
    if (!pitch) return std::move(pitch).take_error();
    o.pitch_hz = *pitch;
    auto hold = rec->optional<bool>("hold", as_bool);
    if (!hold) return std::move(hold).take_error();
    o.hold = hold->value_or(false);
    auto level = rec->optional<double>("holdLevel", as_f64);
    if (!level) return std::move(level).take_error();
    o.hold_level = level->value_or(0);
    auto channel = rec->optional<uint32_t>("channel", as_u32);
    if (!channel) return std::move(channel).take_error();
    o.channel = *channel;
    // An absent output id or name leaves that field as an empty string; a present one overwrites
    // it.
    for (auto [key, out] : {std::pair{"outputId", &o.output_id}, {"outputName", &o.output_name}}) {
        auto v = rec->optional<std::string>(key, as_string);
        if (!v) return std::move(v).take_error();
        if (*v) *out = std::move(**v);
    }
    return o;
}

CwSendPlan make_send_plan(const SendOptions& o) {
    CwSendPlan p;
    p.text = o.text;
    p.wpm = o.wpm;
    // A spacing of 0 or below, including the absent default, falls back to the character speed.
    // For example, spacingWpm 0 with wpm 20 gives 20.
    p.spacing = o.spacing_wpm > 0 ? o.spacing_wpm : o.wpm;
    p.pitch = o.pitch_hz;
    // Only a level within (0, 1] is kept. For example, 0 (absent) or 1.5 gives 0.1, and 0.5 stays
    // 0.5. A NaN fails both comparisons and also gives 0.1.
    p.hold_share = o.hold_level > 0 && o.hold_level <= 1 ? o.hold_level : 0.1;
    p.hold = o.hold;
    return p;
}

corvane::Result<std::shared_ptr<MorseSender>> plan_sender(const CwSendPlan& plan, double rate) {
    auto sender = MorseSender::create(plan.text, plan.wpm, plan.spacing, plan.pitch, rate);
    if (!sender) return corvane::fail(sender.error());
    sender->hold = plan.hold;
    auto share = sender->set_hold_share(plan.hold_share);
    if (!share) return corvane::fail(share.error());
    // The sender is shared so that the sound chain and the progress callback both reach this one
    // sender.
    return std::make_shared<MorseSender>(std::move(sender).value());
}

corvane::Result<double> cw_send_seconds_at_48k(const CwSendPlan& plan) {
    // Counted, not keyed: the page's text may be long, and this runs on the main thread.
    auto seconds = MorseSender::seconds_of(plan.text, plan.wpm, plan.spacing);
    if (!seconds) return std::move(seconds).take_error();
    // Adds the 0.3 s and 0.2 s of silence that send_sound puts around the Morse.
    return *seconds + 0.3 + 0.2;
}

uint64_t utf16_length(std::string_view text) {
    uint64_t n = 0;
    for (unsigned char c : text) {
        // Counts one unit per lead byte, since bytes of the form 10xxxxxx are continuations. Lead
        // bytes of 0xF0 and up start four-byte sequences, which need a surrogate pair, so they
        // count 2. For example, "aé😀" gives 1 + 1 + 2 = 4.
        if ((c & 0xC0) == 0x80) continue;  // continuation bytes
        n += c >= 0xF0 ? 2 : 1;            // four-byte sequences lie beyond 16 bits
    }
    return n;
}

corvane::Result<std::string> start_cw_send(SendContext context, const SendOptions& options,
                                           ModemRegistry& modems) {
    if (send_job_running(context.slot))
        return corvane::fail(fmt::format(fmt::runtime(kNotSent), "already sending"));
    if (options.text.size() > kMaxSendTextBytes) {
        return corvane::fail(fmt::format(
            fmt::runtime(kNotSent),
            fmt::format("the text is longer than the {} bytes a send takes", kMaxSendTextBytes)));
    }
    auto plan = make_send_plan(options);
    // The length is measured and bounded before the claim, so an over-long text is refused without
    // claiming the output.
    auto seconds = cw_send_seconds_at_48k(plan);
    if (!seconds) return corvane::fail(fmt::format(fmt::runtime(kNotSent), seconds.error()));
    if (auto bounded = check_send_length(*seconds); !bounded)
        return corvane::fail(fmt::format(fmt::runtime(kNotSent), bounded.error()));
    auto claimed = claim_send(context.inputs, "CW", options.channel,
                              DeviceOption{options.output_id, options.output_name}, modems);
    if (!claimed) return corvane::fail(fmt::format(fmt::runtime(kNotSent), claimed.error()));
    auto p = std::make_shared<CwSendPlan>(std::move(plan));
    // position is written by the block reader's callback and read by the progress callback; both
    // hold shares of it.
    const uint64_t length = utf16_length(p->text);
    auto position = std::make_shared<std::atomic<uint64_t>>(0);
    SendWork work;
    work.limit = send_keying_limit(*seconds);
    // make receives the output's rate, so the sender is built at that rate rather than at 48000
    // Hz. A sender that fails to build returns its own error text.
    work.make = [p, position](uint32_t rate,
                              const std::optional<DeviceOption>&) -> corvane::Result<BlockSource> {
        auto sender = plan_sender(*p, rate);
        if (!sender) return std::move(sender).take_error();
        auto progress_cell = (*sender)->progress();
        return block_reader(send_sound(*sender, rate), send_block_size(rate),
                            [position, progress_cell] { position->store(progress_cell->load()); });
    };
    work.progress = [position, length] {
        nlohmann::ordered_json j;
        j["position"] = position->load();
        j["length"] = length;
        return j;
    };
    // The details answer carries the same position-and-length object as the progress events.
    work.details = work.progress;
    static constexpr SendKind kind{
        "cw-send", "cw-send-progress", {"cw-note", "CW not sent: ", "cw-send-finished"}};
    auto started =
        start_send_thread(kind, std::move(context), std::move(claimed).value(), std::move(work));
    // Only a failure to start is reworded; a started send returns the route's text unchanged.
    if (!started) return corvane::fail(fmt::format(fmt::runtime(kNotSent), started.error()));
    return started;
}

}  // namespace corvane::cw
