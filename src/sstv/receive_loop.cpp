/*
 * Runs the SSTV receive path over audio blocks from a shared input. Each block updates the level,
 * feeds the speaker copy and an optional recorder, and is FM-demodulated in chunks into the
 * decoder. It also updates the reception status. The decoder calls back to announce, preview and
 * finish pictures. A CW identification listener hears the same audio 1.2 s late; it is paused
 * while a picture is received, and after a saved picture it is fed audio from a 16 s look-back
 * ring plus a 10 s window, linking any identification to that picture. finish ends everything
 * once, after the input channel ends or when the loop is destroyed.
 */
#include "sstv/receive_loop.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/now_millis.hpp"
#include "sstv/folders.hpp"
#include "sstv/pictures.hpp"
#include "sstv/speaker_copy.hpp"

namespace corvane {

namespace {

// Demodulation works on at most this many samples at a time, which is the capacity reserved for
// fm_out_.
constexpr size_t kChunk = 4096;

const char* outcome_text(sstv::PictureState s) {
    switch (s) {
        case sstv::PictureState::complete:
            return "complete";
        case sstv::PictureState::signal_lost:
            return "signal_lost";
        case sstv::PictureState::interrupted:
            return "interrupted";
        case sstv::PictureState::receiving:
            break;
    }
    // Any value outside the listed cases also reads "receiving".
    return "receiving";
}

// Numbers in payloads: a value that is not finite is null.
nlohmann::ordered_json number(double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

std::string area_url(SstvArea area, const std::string& name) {
    // Indexes kSstvAreas by the enum value, so the table must stay in the enum's order.
    return fmt::format("{}/{}/{}", kSstvOrigin, kSstvAreas[static_cast<size_t>(area)].segment,
                       name);
}

std::optional<sstv::SstvMode> find_by_name(const std::vector<sstv::SstvMode>& modes,
                                           const std::string& name) {
    // The first mode with the name wins. An empty or unknown name gives nothing, and set_locked
    // receives that.
    for (const auto& m : modes)
        if (m.name == name) return m;
    return std::nullopt;
}

}  // namespace

double reduced_rate(uint32_t rate) {
    // The decoder works at this rate: the input rate divided by sstv::decimation_factor.
    return static_cast<double>(rate) / static_cast<double>(sstv::decimation_factor(rate));
}

size_t id_delay_length(uint32_t rate) {
    // 1.2 s of samples; at 48000 Hz this is 57600.
    return static_cast<size_t>(1.2 * rate);
}

size_t id_lookback_length(uint32_t rate) {
    // 16 s of samples; at 48000 Hz this is 768000.
    return static_cast<size_t>(16.0 * rate);
}

SstvReceiveLoop::SstvReceiveLoop(std::vector<sstv::SstvMode> modes, std::filesystem::path folder,
                                 std::shared_ptr<SstvListenState> state, EventFn sink,
                                 uint32_t rate, bool record, ReceiveClock clock)
    : modes_(std::move(modes)),
      folder_(std::move(folder)),
      state_(std::move(state)),
      sink_(std::move(sink)),
      rate_(rate),
      clock_(std::move(clock)),
      delay_(id_delay_length(rate)),
      lookback_(id_lookback_length(rate)),
      fm_(rate) {
    // A clock without millis uses now_millis.
    if (!clock_.millis) clock_.millis = now_millis;
    // The recorder exists only when recording was asked for. Its callback reaches back into this
    // loop.
    if (record) recorder_.emplace(rate, [this](const RecordingDone& d) { on_recording_done(d); });
    fresh_id_listener();
    // The lock seen at start is remembered, so process_block applies a lock only when the shared
    // state changes.
    locked_name_ = state_->locked_mode();
    sstv::PictureHooks hooks;
    hooks.announce = [this](const sstv::Picture& p) { announce(p); };
    hooks.progress = [this](const sstv::Picture& p) { progress(p); };
    hooks.finish = [this](sstv::Picture& p) { finish_picture(p); };
    // The decoder gets the reduced rate, not the input rate. Its hooks capture this, so the loop
    // must not move once it is built.
    decoder_ = std::make_unique<sstv::Decoder>(modes_, reduced_rate(rate), std::move(hooks));
    decoder_->set_locked(find_by_name(modes_, locked_name_));
    fm_out_.reserve(kChunk);
}

SstvReceiveLoop::~SstvReceiveLoop() {
    finish();
}

void SstvReceiveLoop::fresh_id_listener() {
    id_ = std::make_unique<cw::IdentificationListener>(
        rate_, [this](const cw::IdReport& r) { report(r); });
    // A new listener has an unlimited budget and no quiet run. finish_picture narrows the budget
    // when a window follows a saved picture.
    budget_ = INT64_MAX;
    unchanged_ = 0;
}

void SstvReceiveLoop::report(const cw::IdReport& r) {
    nlohmann::ordered_json payload;
    payload["picture"] = r.picture;
    payload["text"] = r.text;
    payload["after"] = r.after;
    payload["final"] = r.final;
    payload["pitchHz"] = number(r.pitch_hz);
    payload["wpm"] = number(r.wpm);
    sink_("sstv-id", std::move(payload));
}

void SstvReceiveLoop::process_block(std::span<const float> block) {
    const size_t n = block.size();
    // Level
    float sum = 0;
    for (float x : block)
        sum += x * x;
    // RMS level of the block. An empty block divides by 1 and gives 0.
    state_->set_level(std::sqrt(sum / static_cast<float>(std::max<size_t>(n, 1))));
    // Speaker copy
    state_->offer_to_speaker(block);
    // Locked mode
    if (auto locked = state_->locked_mode(); locked != locked_name_) apply_locked(locked);
    // Recording
    if (recorder_) {
        for (float x : block)
            record_sample(*recorder_, x);
        // Pending recorded samples are flushed once per block, not once per sample.
        flush_pending(*recorder_);
    }
    // Demodulate and decode
    for (size_t at = 0; at < n; at += kChunk) {
        auto chunk = block.subspan(at, std::min(kChunk, n - at));
        fm_out_.clear();
        fm_.process(chunk, fm_out_);
        decoder_->append(fm_out_);
        decoder_->step();
    }
    // Reception
    if (auto r = decoder_->receiving())
        state_->set_reception(ReceptionStatus{
            // A negative height is reported as 0.
            r->mode_name, r->lines_done, static_cast<uint64_t>(std::max<int64_t>(r->height, 0))});
    else
        state_->set_reception(std::nullopt);
    // Look-back
    if (!lookback_.data.empty()) {
        for (float x : block) {
            lookback_.data[lookback_.write] = x;
            lookback_.write = (lookback_.write + 1) % lookback_.data.size();
        }
        lookback_.fill = std::min(lookback_.fill + n, lookback_.data.size());
    }
    // paused_ is set by announce and cleared by finish_picture, so the listener hears nothing
    // while a picture arrives.
    if (id_ && !paused_) hear_identification(block);
    emit_notes();
}

void SstvReceiveLoop::apply_locked(const std::string& name) {
    decoder_->set_locked(find_by_name(modes_, name));
    locked_name_ = name;
}

void SstvReceiveLoop::hear_identification(std::span<const float> block) {
    delayed_.clear();
    const size_t length = delay_.data.size();
    // Once the delay ring is full, each new sample pushes the oldest one out; until then nothing
    // comes out. Example: with 57600 slots, the first 57600 samples only fill the ring, and the
    // next one releases sample 0.
    for (float x : block) {
        // A zero-length delay, as at rate 0, passes samples straight through.
        if (length == 0) {
            delayed_.push_back(x);
            continue;
        }
        if (delay_.fill < length) {
            ++delay_.fill;
        } else {
            delayed_.push_back(delay_.data[delay_.write]);
        }
        delay_.data[delay_.write] = x;
        delay_.write = (delay_.write + 1) % length;
    }
    if (delayed_.empty()) return;
    // A listener cut off at the end of its window keeps all the delayed audio until it stops
    // keying or 20 s of samples have passed. Meanwhile no other listener hears anything.
    if (tail_) {
        tail_->decoder.process(delayed_);
        tail_budget_ -= static_cast<int64_t>(delayed_.size());
        if (!tail_->keying() || tail_budget_ <= 0) tail_.reset();
        return;
    }
    auto fed = static_cast<int64_t>(delayed_.size());
    // In an after-picture window, feeding stops at the budget. Example: a budget of 3000 and a
    // 4096-sample batch feed only 3000, and a spent budget feeds 0.
    if (id_->after && budget_ < fed) fed = std::max<int64_t>(budget_, 0);
    id_->decoder.process(std::span(delayed_).first(static_cast<size_t>(fed)));
    budget_ -= fed;
    auto text = cw::IdentificationListener::identification(id_->decoder.current_text());
    // A changed identification is reported as not final and resets the quiet run. Otherwise the
    // quiet run grows by the samples fed.
    if (text != id_->last_text) {
        id_->last_text = std::move(text);
        unchanged_ = 0;
        id_->report(false);
    } else {
        unchanged_ += fed;
    }
    if (id_->after && budget_ <= 0) {
        // The window ends on whole characters; an over still being keyed is
        // followed to its end by itself.
        const bool cut = id_->keying();
        id_->finish_report(std::nullopt, true);
        if (cut) {
            // A listener that is still keying moves to tail_ with 20 s of samples to finish its
            // over, and a fresh listener takes its place.
            tail_ = std::move(id_);
            tail_budget_ = 20 * static_cast<int64_t>(rate_);
        }
        fresh_id_listener();
    } else if (!id_->after && !id_->last_text.empty() &&
               unchanged_ > 20 * static_cast<int64_t>(rate_)) {
        id_->last_text.clear();
        id_->report(true);
        fresh_id_listener();
    }
}

void SstvReceiveLoop::emit_notes() {
    if (!recorder_ || recorder_->notes.empty()) return;
    // The notes are moved out and the recorder's list is cleared, so each note is sent once.
    auto notes = std::move(recorder_->notes);
    recorder_->notes.clear();
    for (auto& text : notes)
        sink_("sstv-note", nlohmann::ordered_json{{"text", std::move(text)}});
}

void SstvReceiveLoop::announce(const sstv::Picture& picture) {
    // The start time names both the picture and its recording, and finish_picture reuses it, so
    // the two files share a name.
    started_at_ = clock_.millis();
    last_preview_.reset();
    const auto& mode = *picture.mode;
    auto name = picture_name(started_at_, mode.name);
    auto url = area_url(SstvArea::Pictures, name + ".png");
    if (recorder_) {
        // The recording is named like the picture but with ".wav", in the pictures folder.
        if (auto path = safe_area_path(folder_, SstvArea::Pictures, name + ".wav"))
            start_recording(*recorder_, *path);
    }
    nlohmann::ordered_json payload;
    payload["mode"] = mode.name;
    payload["width"] = mode.width;
    payload["height"] = mode.height;
    payload["fromVis"] = picture.from_vis;
    payload["mistuneHz"] = number(picture.mistune_hz);
    payload["startedAt"] = started_at_;
    payload["picture"] = url;
    sink_("sstv-started", std::move(payload));
    // Audio held from before the picture is dropped and any tail listener ends, so none of it is
    // heard after the picture.
    delay_.clear();
    tail_.reset();
    if (id_) {
        auto id = std::move(id_);
        // A listener in its after-picture window finishes with no URL. Any other listener finishes
        // with the new picture's URL.
        if (id->after)
            id->finish_report();
        else
            id->finish_report(url);
    }
    // id_ is now empty, so identification stays off until finish_picture makes a new listener.
    paused_ = true;
}

void SstvReceiveLoop::progress(const sstv::Picture& picture) {
    // Only pictures that are still receiving get a preview, at most once a second by the monotonic
    // clock.
    if (picture.state != sstv::PictureState::receiving) return;
    auto now = clock_.mono();
    if (last_preview_ && now - *last_preview_ < std::chrono::milliseconds(1000)) return;
    last_preview_ = now;
    const uint64_t n = live_count_;
    auto file = fmt::format("sstv-live-{}.png", n);
    auto path = safe_area_path(folder_, SstvArea::Live, file);
    if (!path) return;
    // The counter grows only when the preview has a usable path.
    ++live_count_;
    const auto& mode = *picture.mode;
    // write_picture_png caps the mode height at the rows that picture.pixels holds.
    auto written = write_picture_png(
        *path, picture.pixels, static_cast<uint64_t>(std::max<int64_t>(mode.width, 0)),
        static_cast<uint64_t>(std::max<int64_t>(mode.height, 0)), true);
    // A failed preview is reported as a note, and no progress event goes out.
    if (!written) {
        sink_("sstv-note", nlohmann::ordered_json{{"text", written.error()}});
        return;
    }
    // Example: writing sstv-live-5.png raises live_count_ to 6 and removes sstv-live-3.png,
    // leaving 4 and 5.
    if (live_count_ > 2) {
        if (auto old = safe_area_path(folder_, SstvArea::Live,
                                      fmt::format("sstv-live-{}.png", live_count_ - 3))) {
            std::error_code ec;
            std::filesystem::remove(*old, ec);
        }
    }
    nlohmann::ordered_json payload;
    payload["mode"] = mode.name;
    payload["linesDone"] = picture.lines_done;
    payload["height"] = mode.height;
    payload["preview"] = area_url(SstvArea::Live, file);
    sink_("sstv-progress", std::move(payload));
}

void SstvReceiveLoop::finish_picture(sstv::Picture& picture) {
    const uint64_t finished_at = clock_.millis();
    const auto& mode = *picture.mode;
    auto name = picture_name(started_at_, mode.name);
    std::string uri;
    // A picture with fewer than 16 lines is not saved, and uri stays empty.
    if (picture.lines_done >= 16) {
        if (auto path = safe_area_path(folder_, SstvArea::Pictures, name + ".png")) {
            auto written = write_picture_png(
                *path, picture.pixels, static_cast<uint64_t>(std::max<int64_t>(mode.width, 0)),
                picture.lines_done, false);
            if (written)
                uri = area_url(SstvArea::Pictures, name + ".png");
            else
                sink_("sstv-note", nlohmann::ordered_json{{"text", written.error()}});
        }
    }
    // Live previews are cleared whatever the outcome.
    clear_live_folder(folder_);
    if (recorder_ && recorder_->writer) {
        // The recording is kept only when the picture was saved. Its tail is set to 10 s of
        // samples at the recorder's rate.
        recorder_->keep_file = !uri.empty();
        recorder_->tail = 10 * static_cast<int64_t>(recorder_->rate);
    }
    nlohmann::ordered_json payload;
    payload["mode"] = mode.name;
    payload["width"] = mode.width;
    payload["height"] = mode.height;
    payload["linesDone"] = picture.lines_done;
    payload["finish"] = outcome_text(picture.state);
    payload["fromVis"] = picture.from_vis;
    payload["slantPpm"] = number(picture.slant_ppm);
    payload["syncsFound"] = picture.syncs_found;
    payload["startedAt"] = started_at_;
    payload["finishedAt"] = finished_at;
    payload["uri"] = uri;
    sink_("sstv-finished", std::move(payload));

    // Identification resumes with a fresh listener. Only a saved picture gets an after-picture
    // window.
    paused_ = false;
    delay_.clear();
    tail_.reset();
    fresh_id_listener();
    if (uri.empty()) return;
    id_->picture = uri;
    id_->after = true;
    // The window lasts 10 s of samples at the input rate.
    budget_ = 10 * static_cast<int64_t>(rate_);
    // The audio since the picture ended is replayed from the look-back ring, at most what the ring
    // holds. Example: ms_after_end 500 at 48000 Hz wants 24000 samples.
    double wanted = picture.ms_after_end / 1000.0 * rate_;
    size_t m = std::isfinite(wanted) && wanted > 0
                   ? std::min(static_cast<size_t>(wanted), lookback_.fill)
                   : 0;
    if (m == 0) return;
    // When m exceeds the budget, the oldest samples of those m are replayed. Example: 12 s wanted
    // and 10 s of budget replay the first 10 of those 12 s.
    size_t fed = std::min<size_t>(m, static_cast<size_t>(budget_));
    const size_t length = lookback_.data.size();
    std::vector<float> replay(fed);
    // start lies m samples behind the write position. Adding length first keeps the unsigned
    // subtraction from wrapping, since m never exceeds the fill.
    size_t start = (lookback_.write + length - m) % length;
    for (size_t i = 0; i < fed; ++i)
        replay[i] = lookback_.data[(start + i) % length];
    id_->decoder.process(replay);
    budget_ -= static_cast<int64_t>(fed);
    auto text = cw::IdentificationListener::identification(id_->decoder.current_text());
    // Replayed text is reported at once, but not as final.
    if (!text.empty()) {
        id_->last_text = std::move(text);
        id_->report(false);
    }
}

void SstvReceiveLoop::on_recording_done(const RecordingDone& done) {
    std::error_code ec;
    auto png = done.path;
    png.replace_extension("png");
    bool png_exists = std::filesystem::exists(png, ec);
    // A recording whose picture PNG does not exist is deleted, whether it was kept or not.
    if (!png_exists) std::filesystem::remove(done.path, ec);
    // Only a kept recording that is still on disk next to its picture is announced.
    if (!done.kept || !png_exists || !std::filesystem::exists(done.path, ec)) return;
    auto size = std::filesystem::file_size(done.path, ec);
    // A size that cannot be read counts as 0 bytes.
    uint64_t bytes = ec ? 0 : size;
    auto picture = path_to_sstv_url(folder_, png);
    auto recording = path_to_sstv_url(folder_, done.path);
    if (!picture || !recording) return;
    double r_rec = reduced_rate(rate_);
    nlohmann::ordered_json payload;
    payload["picture"] = *picture;
    payload["recording"] = *recording;
    payload["bytes"] = bytes;
    // Halves the bytes past the first 44 and divides by the reduced rate. Example: 44 + 22050
    // bytes at a reduced rate of 11025 give 1 second.
    payload["seconds"] = number(static_cast<double>(bytes > 44 ? bytes - 44 : 0) * 0.5 / r_rec);
    sink_("sstv-recording", std::move(payload));
}

void SstvReceiveLoop::finish() {
    // Runs once. The destructor calls it as well, after run_receive_loop already has.
    if (finished_) return;
    finished_ = true;
    // A picture that is still being received is ended as interrupted.
    if (decoder_->receiving()) decoder_->finish_current(sstv::PictureState::interrupted);
    if (recorder_) finish_recording(*recorder_);
    emit_notes();
    if (id_) {
        auto id = std::move(id_);
        id->finish_report();
    }
    clear_live_folder(folder_);
    state_->set_reception(std::nullopt);
    state_->set_level(0);
    // Only when there was a speaker copy is it dropped and the page told that the receive speaker
    // is off.
    if (auto copy = state_->exchange_speaker_copy(nullptr)) {
        copy.reset();
        emit_speaker_state(sink_, "receive", "off", "");
    }
}

void run_receive_loop(Receiver<AudioBlock> blocks, std::vector<sstv::SstvMode> modes,
                      std::filesystem::path folder, std::shared_ptr<SstvListenState> state,
                      EventFn sink, uint32_t rate, bool record) {
    SstvReceiveLoop loop(std::move(modes), std::move(folder), std::move(state), std::move(sink),
                         rate, record);
    // The loop ends when recv returns nothing, once the channel ends.
    while (auto block = blocks.recv())
        loop.process_block(*block);
    blocks.close();
    loop.finish();
}

}  // namespace corvane
