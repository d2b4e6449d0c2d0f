/*
 * Runs CW listening. start_cw_listening clamps the pitch range and files a listener on the shared
 * inputs, and that listener's thread feeds each audio block to a CwSession. The session decodes
 * the audio, groups the heard text into numbered overs and emits "cw-heard" events. It also writes
 * level, pitch, speed, last key-down time and a dot-dash pattern into a CwStatus, which cw_stats
 * reads as a snapshot.
 */
#include "cw/listener.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "core/json_read.hpp"
#include "core/now_millis.hpp"
#include "core/os_error.hpp"
#include "core/thread_util.hpp"

namespace corvane {

namespace {

// NaN and infinities become JSON null.
nlohmann::ordered_json number(double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

void run_cw_read(Receiver<AudioBlock> blocks, uint32_t rate, double min_hz, double max_hz,
                 std::shared_ptr<CwStatus> status, EventFn sink) {
    CwSession session(rate, min_hz, max_hz, std::move(status), std::move(sink));
    // The loop ends when recv returns empty; end() then closes any open over and clears the
    // status.
    while (auto block = blocks.recv())
        session.process_block(*block);
    session.end();
}

}  // namespace

Result<CwStartOptions> read_cw_start_options(const nlohmann::json& value) {
    using namespace jsonread;
    auto rec = Record::read_object(value, "StartOptions",
                                   {{"minHz", false},
                                    {"maxHz", false},
                                    {"inputId", false},
                                    {"inputName", false},
                                    {"viaChannel", false}});
    if (!rec) return std::move(rec).take_error();
    CwStartOptions o;
    // Absent keys take defaults: 300 and 2500 Hz, an empty input id and name, and the microphone.
    auto min = rec->optional<double>("minHz", as_f64);
    if (!min) return std::move(min).take_error();
    o.min_hz = min->value_or(300);
    auto max = rec->optional<double>("maxHz", as_f64);
    if (!max) return std::move(max).take_error();
    o.max_hz = max->value_or(2500);
    auto id = rec->optional<std::string>("inputId", as_string);
    if (!id) return std::move(id).take_error();
    o.input_id = id->value_or("");
    auto name = rec->optional<std::string>("inputName", as_string);
    if (!name) return std::move(name).take_error();
    o.input_name = name->value_or("");
    auto via = rec->optional<bool>("viaChannel", as_bool);
    if (!via) return std::move(via).take_error();
    o.via_channel = via->value_or(false);
    return o;
}

EventFn cw_event_sink(EventSink& sink) {
    return noting_event_sink(sink, "cw-note", "cw");
}

std::pair<double, double> clamp_cw_range(double min_hz, double max_hz) {
    // A NaN would pass std::clamp unchanged, so it is replaced first. For example, min 2450 with
    // max 1000 gives 2400..2500, and min 500 with max 550 gives 500..600.
    if (std::isnan(min_hz)) min_hz = 300;
    if (std::isnan(max_hz)) max_hz = 2500;
    double lo = std::clamp(min_hz, 300.0, 2400.0);
    double hi = std::clamp(max_hz, lo + 100.0, 2500.0);
    return {lo, hi};
}

// The quiet limit is six seconds of samples (288000 at 48000 Hz). Clock functions left empty fall
// back to now_millis and steady_clock.
CwSession::CwSession(uint32_t rate, double min_hz, double max_hz, std::shared_ptr<CwStatus> status,
                     EventFn sink, Clock clock)
    : rate_(rate),
      min_hz_(min_hz),
      max_hz_(max_hz),
      status_(std::move(status)),
      sink_(std::move(sink)),
      clock_(std::move(clock)),
      decoder_(std::make_unique<cw::CwDecoder>(rate, min_hz, max_hz)),
      quiet_limit_(6ull * rate) {
    if (!clock_.millis) clock_.millis = now_millis;
    if (!clock_.mono) clock_.mono = [] { return std::chrono::steady_clock::now(); };
}

void CwSession::heard(bool final) {
    const auto pitch = decoder_->locked_pitch();
    const auto dot = decoder_->dot_ms();
    nlohmann::ordered_json payload;
    payload["over"] = over_;
    payload["text"] = last_text_;
    payload["final"] = final;
    payload["pitchHz"] = number(pitch.value_or(0));
    // A dot of d ms gives 1200 / d words per minute, so 60 ms gives 20 wpm. With no dot yet, 0 is
    // sent.
    payload["wpm"] = number(dot ? 1200.0 / *dot : 0.0);
    payload["startedAt"] = static_cast<double>(started_at_);
    sink_("cw-heard", std::move(payload));
}

void CwSession::end_over() {
    if (active_) {
        auto f = decoder_->finish_text();
        // The finished text replaces the last one only if it holds more than whitespace, so the
        // final event keeps the text already shown.
        if (f.find_first_not_of(" \t\r\n\f\v") != std::string::npos) last_text_ = std::move(f);
        heard(true);
    }
    // Each over starts on a new decoder that holds nothing from the one before.
    decoder_ = std::make_unique<cw::CwDecoder>(rate_, min_hz_, max_hz_);
    active_ = false;
    last_text_.clear();
    unchanged_ = 0;
}

void CwSession::process_block(std::span<const float> block) {
    float sum = 0;
    for (float x : block)
        sum += x * x;
    // Computes the root mean square of the block. The max with 1 keeps an empty block from
    // dividing by zero, which gives a level of 0.
    const float level = std::sqrt(sum / static_cast<float>(std::max<size_t>(block.size(), 1)));
    decoder_->process(block);
    auto text = decoder_->current_text();
    // Unchanged text counts toward the quiet limit only during an over.
    if (text == last_text_) {
        if (active_) {
            unchanged_ += block.size();
            if (unchanged_ >= quiet_limit_) end_over();
        }
    } else {
        // An over starts at the first change to non-empty text, and overs are numbered from 1.
        if (!active_ && !text.empty()) {
            active_ = true;
            ++over_;
            started_at_ = static_cast<int64_t>(clock_.millis());
        }
        last_text_ = std::move(text);
        unchanged_ = 0;
        if (active_) heard(false);
    }
    update_status(level);
}

void CwSession::update_status(float level) {
    const auto pitch = decoder_->locked_pitch();
    const auto dot = decoder_->dot_ms();
    std::optional<std::chrono::steady_clock::time_point> mark;
    // last_mark moves only while a pitch is locked and the key is down, so between marks it keeps
    // the last time seen.
    if (pitch && decoder_->key_down()) mark = clock_.mono();
    std::string pattern;
    if (pitch && dot) pattern = cw_pattern(decoder_->elements(), *dot);
    status_->update([&](CwReading& r) {
        r.level = level;
        r.pitch = pitch;
        r.wpm = dot ? std::optional<double>(1200.0 / *dot) : std::nullopt;
        if (mark) r.last_mark = mark;
        if (!pattern.empty()) r.pattern = std::move(pattern);
    });
}

void CwSession::end() {
    if (active_)
        end_over();
    else
        decoder_ = std::make_unique<cw::CwDecoder>(rate_, min_hz_, max_hz_);
    // Clears the shared reading so that cw_stats shows no level, pitch or pattern after the
    // channel ends.
    status_->update([](CwReading& r) { r = CwReading{}; });
}

std::string cw_pattern(const std::deque<cw::TimedElement>& elements, double dot) {
    std::string out;
    for (const auto& e : elements) {
        // Marks shorter than two dots are dots, and longer ones are dashes. Gaps of five dots or
        // more add " / ", gaps of two to five dots add " ", and shorter gaps add nothing. For
        // example, with a 60 ms dot, a 100 ms mark gives "." and a 150 ms gap gives " ".
        if (e.mark) {
            out.push_back(e.duration < 2 * dot ? '.' : '-');
        } else if (e.duration >= 5 * dot) {
            if (!out.empty()) out += " / ";
        } else if (e.duration >= 2 * dot) {
            if (!out.empty()) out += " ";
        }
    }
    // Keeps the last 40 characters, then drops any spaces and slashes left at the front by the
    // cut.
    if (out.size() > 40) {
        out.erase(0, out.size() - 40);
        auto first = out.find_first_not_of(" /");
        out.erase(0, first == std::string::npos ? out.size() : first);
    }
    return out;
}

Result<void> start_cw_listening(const std::shared_ptr<CwManager>& manager,
                                const CwStartOptions& options, const EventFn& sink) {
    auto [min_hz, max_hz] = clamp_cw_range(options.min_hz, options.max_hz);
    auto status = std::make_shared<CwStatus>();
    // This aliasing shared_ptr shares the manager's ownership while pointing at its listener slot,
    // so the slot lives as long as the listener holds it.
    auto filed = start_input_listener(
        std::shared_ptr<ListenerSlot<CwStatus>>(manager, &manager->listener), manager->inputs,
        DeviceOption{options.input_id, options.input_name},
        options.via_channel ? "audio-channel" : "microphone", status, sink,
        [&, min_hz = min_hz, max_hz = max_hz](const JoinedInput& joined) {
            sink("cw-note",
                 nlohmann::ordered_json{
                     {"text", fmt::format("CW listening on \"{}\" ({} Hz), {:.0f} to "
                                          "{:.0f} Hz{}",
                                          joined.device_name, joined.rate, min_hz, max_hz,
                                          joined.joined ? ", shared with SSTV" : "")}});
        },
        [min_hz = min_hz, max_hz = max_hz, status, sink](Receiver<AudioBlock> blocks,
                                                         uint32_t rate) {
            run_cw_read(std::move(blocks), rate, min_hz, max_hz, status, sink);
        });
    if (!filed) return std::move(filed).take_error();
    return ok();
}

nlohmann::ordered_json cw_stats(CwManager& manager) {
    const auto seen = manager.listener.snapshot(*manager.inputs);
    const auto& reading = seen.reading;
    const auto& mark = reading.last_mark;
    // Stays -1 when no key-down has been seen.
    double mark_ago = -1;
    if (mark)
        mark_ago =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *mark)
                .count();
    nlohmann::ordered_json out;
    out["listening"] = seen.listening;
    out["source"] = seen.source;
    out["level"] = number(reading.level);
    out["pitchHz"] = number(reading.pitch.value_or(0));
    out["wpm"] = number(reading.wpm.value_or(0));
    out["markMsAgo"] = number(mark_ago);
    out["pattern"] = reading.pattern;
    out["inputRoute"] = 0;
    out["droppedChunks"] = seen.dropped;
    return out;
}

}  // namespace corvane
