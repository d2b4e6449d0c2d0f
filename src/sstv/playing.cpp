/*
 * Plays a kept WAV recording on the default output and tracks it in a PlaybackSlot.
 * play_recording_file stops what is playing, then reads and decodes the file and resamples it to
 * the rate of the output link. It stores a Playback in the slot under the slot's mutex as the
 * playback's thread starts. That thread queues all the samples and waits for them to drain or for
 * a stop. It then takes its own playback out of the slot if that playback is still there, and
 * emits "sstv-playback" with playing set to false. A replaced playback is let go without waiting
 * for it.
 */
#include "sstv/playing.hpp"

#include <cmath>
#include <corvane/wav.hpp>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/os_error.hpp"

namespace corvane {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Error not_played(const std::string& inner) {
    return fail("Could not play the recording: " + inner);
}

// Queues the whole recording and waits for the output to drain it, or for
// the stop; the outcome is not reported.
void play_samples(PlayQueue& q, uint32_t rate, std::vector<float> samples, std::stop_token stop) {
    (void)q.play_and_drain(std::move(samples), rate, std::move(stop));
}

// Stops the playback's link and thread without waiting for either: the
// main loop stops playbacks too. What has not ended goes to the finisher.
void let_go_of_playback(std::unique_ptr<Playback> playback) {
    if (!playback) return;
    stop_link(playback->link);
    playback->thread.request_stop();
    // With the current time as the deadline, neither of the calls below waits.
    const auto now = std::chrono::steady_clock::now();
    playback->thread.join_until(now);
    playback->link.close_until(now);
}

Result<std::vector<uint8_t>> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(last_os_error());
    // Reads the whole file into memory. bad() marks a read error, while reaching the end alone is
    // not a failure.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return fail(last_os_error());
    return bytes;
}

}  // namespace

std::vector<float> resample_linear(const std::vector<float>& s, uint32_t from, uint32_t to) {
    // Empty input, zero rates and equal rates all return a copy of the input.
    if (from == 0 || to == 0 || from == to || s.empty()) return s;
    const double ratio = static_cast<double>(from) / to;
    // The output length is the input length scaled by to/from and rounded down. Example: 10
    // samples from 48000 to 44100 give a ratio of about 1.088, and floor(9.19) = 9 samples.
    const auto count = static_cast<size_t>(std::floor(static_cast<double>(s.size()) / ratio));
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) {
        // Output sample i reads input position i*ratio and mixes its two neighbours by the
        // fraction. Example: ratio 0.5 and i = 3 give p = 1.5, so the value is s[1] +
        // (s[2]-s[1])*0.5.
        const double p = ratio * static_cast<double>(i);
        const size_t k = std::min(static_cast<size_t>(p), s.size() - 1);
        // At the last input sample there is no right neighbour, so its value is held.
        if (k + 1 >= s.size()) {
            out[i] = s[k];
        } else {
            out[i] = static_cast<float>(s[k] + (s[k + 1] - s[k]) * (p - static_cast<double>(k)));
        }
    }
    return out;
}

void stop_current_playback(PlaybackSlot& slot) {
    std::unique_ptr<Playback> current;
    {
        // The lock is held only while the playback is moved out, and the playback is let go after
        // the lock is released.
        std::lock_guard lock(slot.mu);
        current = std::move(slot.playback);
    }
    let_go_of_playback(std::move(current));
}

double playback_position(PlaybackSlot& slot) {
    std::lock_guard lock(slot.mu);
    if (!slot.playback) return 0;
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - slot.playback->started).count();
    // The position is the seconds since the start, capped at the length.
    if (std::isnan(elapsed)) return slot.playback->duration;
    return std::min(slot.playback->duration, elapsed);
}

OpenPlaybackOutput system_playback_output() {
    return [] { return start_sound_link(std::nullopt, DeviceOption{}, LinkEnding{}); };
}

Result<void> play_recording_file(const std::shared_ptr<PlaybackSlot>& slot,
                                 const std::optional<std::filesystem::path>& path,
                                 const std::string& uri, SendEventFn emit,
                                 const OpenPlaybackOutput& open) {
    // The old playback stops even when the new file turns out to be unreadable, so a failed
    // request still silences what was playing.
    stop_current_playback(*slot);
    if (!path) return not_played("no such file");
    auto bytes = read_whole(*path);
    if (!bytes) return not_played("could not read the recording: " + bytes.error());
    auto wav = read_wav(*bytes);
    if (!wav) return not_played("could not read the recording: " + wav.error());
    bytes->clear();
    auto link = open();
    if (!link) return not_played(link.error());
    // The samples and the duration both use the rate the link reports. A rate of 0 is divided as
    // 1, and resample_linear leaves the samples unchanged for it.
    const uint32_t rate = link->info.output_rate;
    auto samples = resample_linear(wav->samples, wav->rate, rate);
    const double duration = static_cast<double>(samples.size()) / (rate == 0 ? 1 : rate);
    // The queue pointer is copied before the link moves into the Playback. The thread uses it to
    // play and to recognise its own playback in the slot.
    auto queue = link->play_queue;
    auto playback = std::make_unique<Playback>(
        Playback{std::move(link).value(), uri, Clock::now(), duration, Worker{}});
    // The slot owns the playback; its thread takes it out when the recording
    // has played (a later playback, even of the same file, stays) and lets
    // go of it, on its own thread.
    std::weak_ptr<PlaybackSlot> weak = slot;
    auto body = [queue, rate, samples = std::move(samples), weak, uri,
                 emit](std::stop_token stop) mutable {
        play_samples(*queue, rate, std::move(samples), std::move(stop));
        std::unique_ptr<Playback> own;
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mu);
            // Only a playback whose link still has this queue is taken, so a newer playback in the
            // slot is left alone.
            if (s->playback && s->playback->link.play_queue == queue) own = std::move(s->playback);
        }
        own.reset();
        nlohmann::ordered_json p;
        p["uri"] = uri;
        p["playing"] = false;
        // The end is reported even when the playback was stopped or replaced.
        if (emit) emit("sstv-playback", std::move(p));
    };
    std::unique_ptr<Playback> old;
    {
        // Filed as its thread starts: even a short recording's thread finds it.
        std::lock_guard lock(slot->mu);
        auto started = playback->thread.start("sstv-playback", std::move(body));
        if (!started) {
            // If the thread cannot start, its link is stopped and the slot keeps what it held.
            stop_link(playback->link);
            return not_played("could not play the recording: " + started.error());
        }
        // Whatever another call filed in the slot since the stop at the top is let go after the
        // lock is released.
        old = std::exchange(slot->playback, std::move(playback));
    }
    let_go_of_playback(std::move(old));
    return ok();
}

}  // namespace corvane
