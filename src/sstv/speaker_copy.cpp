/*
 * Copies audio being sent or received to a chosen speaker. begin_speaker_copy resolves the speaker
 * and refuses it when it is, or shares a card with, the send output, the receive input or an
 * avoided device. Otherwise it starts a sound link and a feeder that pulls blocks from a 16-slot
 * channel, resamples them, applies the gain and pumps them to the link's play queue. Producers
 * offer blocks with send_to_speaker without waiting, and a full channel drops the block and counts
 * it. set_speaker stores options under speaker_mu, and apply_speaker_settings rebuilds the receive
 * copy of an active listener; each outcome goes out as an "sstv-speaker" event.
 */
#include "sstv/speaker_copy.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "core/thread_util.hpp"
#include "sstv/listener.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

namespace {

// Strips ASCII whitespace at both ends; text that is all whitespace gives "".
std::string trim_ascii_space(std::string_view s) {
    auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return "";
    auto last = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(first, last - first + 1));
}

// Lowercases ASCII letters only; other bytes stay as they are.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Both fields are optional; a missing one becomes "".
Result<DeviceOption> read_avoid_entry(const json& v) {
    using namespace jsonread;
    auto rec = Record::read_object(v, "DeviceOption", {{"id", false}, {"name", false}});
    if (!rec) return std::move(rec).take_error();
    DeviceOption o;
    auto id = rec->optional<std::string>("id", as_string);
    if (!id) return std::move(id).take_error();
    auto name = rec->optional<std::string>("name", as_string);
    if (!name) return std::move(name).take_error();
    o.id = id->value_or("");
    o.name = name->value_or("");
    return o;
}

// The error text is written only when the lookup fails and a buffer is given.
std::optional<ResolvedDevice> resolve_device(const DeviceOption& option, Direction direction,
                                             std::string* error = nullptr) {
    auto device = find_sound_device(option, direction);
    if (!device) {
        if (error) *error = device.error();
        return std::nullopt;
    }
    return ResolvedDevice{sound_device_id_text(**device), sound_device_name(**device)};
}

// The copy's block source: what the producers offered, resampled, until the
// copy is stopped or its channel closes.
BlockSource copy_source(Receiver<AudioBlock>& blocks, std::stop_token stop,
                        SpeakerResampler& resampler) {
    // recv_until waits with no deadline and ends the source (nullopt) when the stop is requested
    // or the channel closes. blocks and resampler are held by reference, so they must outlive the
    // source; the feeder lambda owns both.
    return [&blocks, stop = std::move(stop), &resampler]() -> std::optional<AudioBlock> {
        std::optional<AudioBlock> block;
        if (blocks.recv_until(std::chrono::steady_clock::time_point::max(), block, stop) !=
            RecvStatus::Received)
            return std::nullopt;
        return resampler.process(*block);
    };
}

}  // namespace

// Every field is optional: a missing one gives false, 0 or "". avoid must be an array, and one bad
// entry fails the whole read. volume is not clamped here; set_speaker does that.
Result<SpeakerOptions> read_speaker_options(const json& value) {
    using namespace jsonread;
    auto rec = Record::read_object(value, "SpeakerOptions",
                                   {{"listen", false},
                                    {"send", false},
                                    {"volume", false},
                                    {"avoid", false},
                                    {"outputId", false},
                                    {"outputName", false}});
    if (!rec) return std::move(rec).take_error();
    SpeakerOptions o;
    auto listen = rec->optional<bool>("listen", as_bool);
    if (!listen) return std::move(listen).take_error();
    o.listen = listen->value_or(false);
    auto send = rec->optional<bool>("send", as_bool);
    if (!send) return std::move(send).take_error();
    o.send = send->value_or(false);
    auto volume = rec->optional<double>("volume", as_f64);
    if (!volume) return std::move(volume).take_error();
    o.volume = volume->value_or(0);
    if (const json* avoid = rec->get("avoid")) {
        if (!avoid->is_array()) return fail(invalid_type(*avoid, "a sequence"));
        for (const auto& e : *avoid) {
            auto entry = read_avoid_entry(e);
            if (!entry) return std::move(entry).take_error();
            o.avoid.push_back(std::move(*entry));
        }
    }
    auto id = rec->optional<std::string>("outputId", as_string);
    if (!id) return std::move(id).take_error();
    o.output_id = id->value_or("");
    auto name = rec->optional<std::string>("outputName", as_string);
    if (!name) return std::move(name).take_error();
    o.output_name = name->value_or("");
    return o;
}

SpeakerCopy::SpeakerCopy(SoundLink link, Sender<AudioBlock> blocks_)
    : blocks(std::move(blocks_)), link_(std::move(link)) {}

// The stop is requested first, so the feeder's wait can return; then the link is stopped and the
// sender reset, which closes the channel, and the feeder is stopped last.
SpeakerCopy::~SpeakerCopy() {
    feeder_.request_stop();
    stop_link(link_);
    blocks.reset();
    feeder_.stop();
}

void send_to_speaker(SpeakerCopy& copy, std::span<const float> block) {
    // Never waits: when the channel is full, the block is dropped and dropped is incremented. Any
    // other status is ignored.
    if (copy.blocks.try_send(AudioBlock(block.begin(), block.end())) == SendStatus::Full)
        copy.dropped->fetch_add(1);
}

void emit_speaker_state(const EventFn& sink, std::string_view part, std::string_view state,
                        std::string_view detail) {
    nlohmann::ordered_json payload;
    payload["state"] = state;
    payload["part"] = part;
    // route is always 0 here.
    payload["route"] = 0;
    payload["detail"] = detail;
    sink("sstv-speaker", std::move(payload));
}

// ratio = source/output, with a rate of 0 taken as 1; a NaN gain becomes 0, and other gains are
// clamped to [0,1]. Example: 48000 to 44100 gives about 1.0884.
SpeakerResampler::SpeakerResampler(uint32_t source_rate, uint32_t output_rate, float gain)
    : ratio_(static_cast<double>(std::max<uint32_t>(source_rate, 1)) /
             static_cast<double>(std::max<uint32_t>(output_rate, 1))),
      gain_(std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 1.0f)) {}

// Equal rates only apply the gain. Otherwise position_ p reads the signal at index p-1,
// interpolating linearly, with index -1 being the previous block's last sample. Example: ratio 2,
// position 0.5, 4 samples: outputs lie between previous_ and block[0], then block[1] and block[2];
// 4.5 stops the loop.
AudioBlock SpeakerResampler::process(std::span<const float> block) {
    const size_t n = block.size();
    AudioBlock out;
    if (std::abs(ratio_ - 1.0) < 1e-9) {
        out.reserve(n);
        for (float x : block)
            out.push_back(x * gain_);
        return out;
    }
    // An empty block moves nothing on and has no last sample to keep.
    if (n == 0) return out;
    out.reserve(static_cast<size_t>(static_cast<double>(n) / ratio_) + 2);
    const double end = static_cast<double>(n);
    while (position_ < end) {
        double v = std::floor(position_ - 1.0);
        double frac = position_ - 1.0 - v;
        auto vi = static_cast<int64_t>(v);
        float a = vi < 0 ? previous_ : block[static_cast<size_t>(vi)];
        float b = block[static_cast<size_t>(vi + 1)];
        out.push_back((a + (b - a) * static_cast<float>(frac)) * gain_);
        position_ += ratio_;
    }
    // The overshoot carries into the next block (4.5 - 4 = 0.5 above), so blocks join without a
    // gap or a repeat.
    position_ -= end;
    // Kept for interpolating across the join with the next block.
    previous_ = block[n - 1];
    return out;
}

// An id containing "CARD=Foo,DEV=0" gives "foo" (the text up to the comma, trimmed and
// lowercased); an empty card name gives nothing. Ids that neither contain "CARD=" nor start with
// "pulse:" have no key.
std::optional<std::string> card_key(std::string_view id) {
    if (auto at = id.find("CARD="); at != std::string_view::npos) {
        auto rest = id.substr(at + 5);
        auto key = lower(trim_ascii_space(rest.substr(0, rest.find(','))));
        if (key.empty()) return std::nullopt;
        return key;
    }
    // PulseAudio and PipeWire name a card's endpoints "<api>_output.<card>.<profile>"
    // and "<api>_input.<card>.<profile>" ("_sink"/"_source" on older servers), and
    // a sink's monitor "<sink>.monitor": the card is what they share.
    if (!id.starts_with("pulse:")) return std::nullopt;
    // Example: "pulse:alsa_output.usb-X.analog-stereo" and "pulse:alsa_input.usb-X.analog-stereo"
    // both give "alsa:usb-x", so an output and an input of one card match.
    std::string_view name = id.substr(6);
    if (name.ends_with(".monitor")) name.remove_suffix(8);
    if (name.empty()) return std::nullopt;
    auto dot = name.find('.');
    if (dot != std::string_view::npos) {
        auto api = name.substr(0, dot);
        for (std::string_view end : {"_output", "_input", "_sink", "_source"}) {
            // A first part that is only the suffix (e.g. "_output") does not count.
            if (!api.ends_with(end) || api.size() == end.size()) continue;
            auto card = name.substr(dot + 1);
            if (auto last = card.rfind('.'); last != std::string_view::npos)
                card = card.substr(0, last);
            // With no card left, the loop is left and the whole lowercased name is the key.
            if (card.empty()) break;
            return lower(std::string(api.substr(0, api.size() - end.size())) + ":" +
                         std::string(card));
        }
    }
    // Pulse names of any other shape use the whole name, minus ".monitor", as the key.
    return lower(std::string(name));
}

// Keys on the last parenthesised group, skipping all-digit groups that follow directly: "Out
// (Dock)(2)" gives "dock", and nesting is kept ("A (B (C))" gives "b (c)"). Unbalanced brackets or
// no trailing ")" give nothing; "()" gives "".
std::optional<std::string> name_key(std::string_view name) {
    std::string text = trim_ascii_space(name);
    while (!text.empty() && text.back() == ')') {
        int depth = 0;
        std::optional<size_t> open;
        for (size_t i = text.size(); i-- > 0;) {
            if (text[i] == ')')
                ++depth;
            else if (text[i] == '(' && --depth == 0) {
                open = i;
                break;
            }
        }
        if (!open) return std::nullopt;
        auto inside = std::string_view(text).substr(*open + 1, text.size() - *open - 2);
        if (inside.empty()) return std::string();
        bool digits =
            std::all_of(inside.begin(), inside.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) return lower(trim_ascii_space(inside));
        text.erase(*open);
    }
    return std::nullopt;
}

// Equal non-empty ids match; when both ids give card keys, those decide. Otherwise both names must
// give equal name keys.
bool same_card(const ResolvedDevice& a, const ResolvedDevice& b) {
    if (!a.id.empty() && a.id == b.id) return true;
    auto ka = card_key(a.id);
    auto kb = card_key(b.id);
    if (ka && kb) return *ka == *kb;
    auto na = name_key(a.name);
    auto nb = name_key(b.name);
    return na && nb && *na == *nb;
}

std::unique_ptr<SpeakerCopy> begin_speaker_copy(const SpeakerSettings& settings,
                                                std::string_view part, uint32_t source_rate,
                                                const std::optional<DeviceOption>& receive_input,
                                                const std::optional<DeviceOption>& send_output,
                                                const EventFn& sink) {
    const DeviceOption speaker_option{settings.output_id, settings.output_name};
    std::string error;
    // A speaker that cannot be resolved is reported as "failed" with the lookup's error.
    auto speaker = resolve_device(speaker_option, Direction::Output, &error);
    if (!speaker) {
        emit_speaker_state(sink, part, "failed", error);
        return nullptr;
    }
    if (send_output) {
        // A send output that cannot be resolved is not compared.
        if (auto out = resolve_device(*send_output, Direction::Output)) {
            // The send already plays on this speaker, so no copy is made.
            if (out->id == speaker->id) {
                emit_speaker_state(sink, part, "on-speaker", "");
                return nullptr;
            }
            if (same_card(*out, *speaker)) {
                emit_speaker_state(sink, part, "refused", speaker->name);
                return nullptr;
            }
        }
    }
    // The copy is refused when the speaker shares a card with the input being received.
    if (receive_input) {
        auto in = resolve_device(*receive_input, Direction::Input);
        if (in && same_card(*in, *speaker)) {
            emit_speaker_state(sink, part, "refused", speaker->name);
            return nullptr;
        }
    }
    // Each avoided entry is resolved as an output and refused on the same device or the same card.
    for (const auto& entry : settings.avoid) {
        auto avoid = resolve_device(entry, Direction::Output);
        if (avoid && (avoid->id == speaker->id || same_card(*avoid, *speaker))) {
            emit_speaker_state(sink, part, "refused", speaker->name);
            return nullptr;
        }
    }
    std::string part_text(part);
    // The link has no input and uses the speaker as output. part is copied into a string because
    // the failure callback can run after the view is gone.
    auto link = start_sound_link(std::nullopt, speaker_option,
                                 on_link_failure([sink, part_text](const std::string& reason) {
                                     emit_speaker_state(sink, part_text, "failed", reason);
                                 }));
    if (!link) {
        emit_speaker_state(sink, part, "failed", link.error());
        return nullptr;
    }
    auto [tx, rx] = make_channel<AudioBlock>(16);
    const uint32_t rate = link->info.output_rate;
    // The lead given to pump_playback is 500 ms for a send and 80 ms for a receive.
    auto lead = part == "send" ? std::chrono::milliseconds(500) : std::chrono::milliseconds(80);
    auto copy = std::make_unique<SpeakerCopy>(std::move(link).value(), std::move(tx));
    // The feeder owns the receiver, the resampler, the play queue and the rate, so copy_source's
    // references stay valid while it runs.
    auto started =
        copy->start_feeder([queue = copy->play_queue(), rate, blocks = std::move(rx),
                            resampler = SpeakerResampler(source_rate, rate, settings.volume),
                            lead](std::stop_token stop) mutable {
            // A failing output reports itself through its link's ending.
            (void)pump_playback(*queue, rate, copy_source(blocks, stop, resampler), stop, lead);
        });
    if (!started) {
        // The copy is destroyed (link stopped, channel closed) before the failure is reported.
        copy.reset();
        emit_speaker_state(sink, part, "failed",
                           "could not start the speaker copy: " + started.error());
        return nullptr;
    }
    emit_speaker_state(sink, part, "playing", "");
    return copy;
}

void apply_speaker_settings(SstvManager& manager, const EventFn& sink) {
    // The settings are copied under the lock, and the listener fields inside listener.read, so
    // neither is held while the copy is built.
    SpeakerSettings settings;
    {
        std::lock_guard lock(manager.speaker_mu);
        settings = manager.speaker;
    }
    std::shared_ptr<SstvListenState> state;
    DeviceOption input;
    uint32_t rate = 0;
    const bool listening = manager.listener.read([&](const auto* listener) {
        if (!listener || !listener->listening()) return false;
        state = listener->state();
        input = listener->input();
        rate = listener->rate();
        return true;
    });
    // Nothing changes unless a listener is active.
    if (!listening) return;
    auto old = state->exchange_speaker_copy(nullptr);
    const bool had_copy = old != nullptr;
    // The old copy is destroyed, which stops its link and feeder, before a new copy is started.
    old.reset();
    if (settings.listen) {
        auto copy = begin_speaker_copy(settings, "receive", rate, input, std::nullopt, sink);
        // Any copy stored between the two exchanges is destroyed when replaced goes out of scope;
        // begin_speaker_copy has already reported the new copy's state.
        auto replaced = state->exchange_speaker_copy(std::move(copy));
    } else if (had_copy) {
        emit_speaker_state(sink, "receive", "off", "");
    }
}

void set_speaker(SstvManager& manager, SpeakerOptions options, const EventFn& sink) {
    // Avoid entries without an id are dropped before storing and comparing.
    std::erase_if(options.avoid, [](const DeviceOption& o) { return o.id.empty(); });
    float volume = std::isnan(options.volume)
                       ? 0.0f
                       : static_cast<float>(std::clamp(options.volume, 0.0, 1.0));
    bool unchanged = false;
    float stored_volume = 0;
    {
        std::lock_guard lock(manager.speaker_mu);
        auto& s = manager.speaker;
        // send is left out of the comparison: a change to send alone is stored without restarting
        // the receive copy, and it is read when the next send starts.
        unchanged = options.listen == s.listen && options.output_id == s.output_id &&
                    options.output_name == s.output_name && options.avoid == s.avoid;
        stored_volume = s.volume;
        s.output_id = options.output_id;
        s.output_name = options.output_name;
        s.avoid = options.avoid;
        s.volume = volume;
        s.listen = options.listen;
        s.send = options.send;
    }
    // The old volume against the new one: a volume-only change restarts the copy.
    if (unchanged && std::abs(stored_volume - volume) <= 0x1p-23f) return;
    apply_speaker_settings(manager, sink);
}

// With no copy, blocks pass through untouched.
BlockSource speaker_tap(BlockSource source, SpeakerCopy* copy) {
    return [source = std::move(source), copy]() -> std::optional<AudioBlock> {
        auto block = source();
        if (block && copy) send_to_speaker(*copy, *block);
        return block;
    };
}

}  // namespace corvane
