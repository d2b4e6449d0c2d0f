/*
 * Turns input samples into 16-bit samples at the decimator's rate, kept in an 8 s pre-roll ring
 * and, while a writer is open, batched in `pending` and written whenever its 4096 slots fill.
 * start_recording writes the ring oldest first; finish_recording flushes, finishes the file,
 * deletes it unless keep_file and reports through on_done. Failures become notes and never stop
 * the samples.
 */
#include "sstv/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace corvane {

namespace {

// A NaN or non-positive rate gives 0, which leaves the pre-roll empty; larger rates are capped at
// the uint32 maximum.
uint32_t recording_rate(double out_rate) {
    if (!(out_rate > 0)) return 0;
    return static_cast<uint32_t>(std::min(out_rate, 4294967295.0));
}

}  // namespace

Recorder::Recorder(uint32_t input_rate, std::function<void(const RecordingDone&)> done)
    : decimator(input_rate, 3000),
      rate(recording_rate(decimator.out_rate())),
      preroll(static_cast<size_t>(rate) * 8, 0),
      on_done(std::move(done)),
      pending(4096, 0) {}

void record_sample(Recorder& r, float x) {
    auto y = r.decimator.push(x);
    if (!y) return;
    // NaN becomes silence, and clamping keeps the scaled value within int16: 1.0 gives 32767, -1.0
    // gives -32767.
    float c = std::isnan(*y) ? 0.0f : std::clamp(*y, -1.0f, 1.0f);
    auto s = static_cast<int16_t>(c * 32767.0f);
    if (!r.preroll.empty()) {
        r.preroll[r.preroll_pos] = s;
        if (++r.preroll_pos == r.preroll.size()) {
            r.preroll_pos = 0;
            r.wrapped = true;
        }
    }
    if (!r.writer) return;
    r.pending[r.pending_count++] = s;
    if (r.pending_count == r.pending.size()) flush_pending(r);
    // A tail of -1 is never counted down, so only a positive tail ends the recording here.
    if (r.tail > 0 && --r.tail == 0) finish_recording(r);
}

void start_recording(Recorder& r, const std::filesystem::path& path) {
    if (r.writer) finish_recording(r);
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    auto writer = create_wav(path.string(), r.rate);
    if (!writer) {
        r.notes.push_back("could not start a recording: " + writer.error());
        return;
    }
    std::span<const int16_t> ring(r.preroll);
    Result<void> written = ok();
    // Once wrapped, the oldest sample sits at preroll_pos: with 8 slots and pos 3, slots 3..7 go
    // first, then 0..2.
    if (r.wrapped) {
        written = append_samples(*writer, ring.subspan(r.preroll_pos));
        if (written) written = append_samples(*writer, ring.first(r.preroll_pos));
    } else {
        written = append_samples(*writer, ring.first(r.preroll_pos));
    }
    if (!written) {
        r.notes.push_back("could not start a recording: " + written.error());
        return;
    }
    r.writer.emplace(std::move(writer).value());
    r.path = path;
    r.keep_file = true;
    r.tail = -1;
}

void flush_pending(Recorder& r) {
    if (r.pending_count == 0) return;
    if (r.writer) {
        auto w = append_samples(*r.writer, std::span(r.pending).first(r.pending_count));
        if (!w) r.notes.push_back("could not write a recording: " + w.error());
    }
    r.pending_count = 0;
}

void finish_recording(Recorder& r) {
    flush_pending(r);
    if (!r.writer) return;
    auto writer = std::move(*r.writer);
    r.writer.reset();
    if (!r.path) return;
    auto path = std::move(*r.path);
    r.path.reset();
    r.tail = -1;
    auto finished = finish_wav(writer);
    if (!finished) r.notes.push_back("could not finish a recording: " + finished.error());
    bool kept = r.keep_file;
    if (!kept) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    if (r.on_done) r.on_done(RecordingDone{path, kept});
}

}  // namespace corvane
