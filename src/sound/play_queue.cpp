#include "sound/play_queue.hpp"

#include <algorithm>

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kStallAfter = 2s;

}  // namespace

template <class Pred>
bool PlayQueue::wait(std::unique_lock<std::mutex>& lock, MonoClock::time_point deadline,
                     const std::stop_token& stop, Pred pred) {
    return cv_.wait_until(lock, stop, deadline, pred);
}

PlayQueue::Snapshot PlayQueue::snapshot() const {
    std::lock_guard lock(mu_);
    return {samples_.size(), read_position_,      active_, finished_, failure_, drain_,
            underruns_,      samples_.capacity(), reports_};
}

void PlayQueue::fail(const std::string& text) {
    {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = text;
    }
    cv_.notify_all();
}

std::optional<std::string> PlayQueue::failure() const {
    std::lock_guard lock(mu_);
    return failure_;
}

void PlayQueue::count_underrun() {
    std::lock_guard lock(mu_);
    ++underruns_;
}

void PlayQueue::heard() {
    bool first = false;
    {
        std::lock_guard lock(mu_);
        first = !reports_;
        reports_ = true;
        last_read_ = MonoClock::now();
    }
    // A drain that waits for its sound to be heard now also heeds the reports.
    if (first) cv_.notify_all();
}

void PlayQueue::reset_locked() {
    std::vector<float>().swap(samples_);
    read_position_ = 0;
    drain_.reset();
    active_ = false;
    finished_ = false;
}

void PlayQueue::reset() {
    std::lock_guard lock(mu_);
    reset_locked();
}

Result<bool> PlayQueue::drain_locked(std::unique_lock<std::mutex>& lock, uint32_t rate,
                                     const std::stop_token& stop) {
    const double per_second = rate == 0 ? 1.0 : static_cast<double>(rate);
    const double remaining = static_cast<double>(samples_.size() - read_position_) / per_second;
    const auto deadline = MonoClock::now() + std::chrono::duration_cast<MonoClock::duration>(
                                                 std::chrono::duration<double>(2 * remaining + 1));
    for (;;) {
        if (failure_) {
            const std::string text = *failure_;
            reset_locked();
            return corvane::fail(text);
        }
        if (drain_ && !stop.stop_requested()) {
            // The server holds the rest: wait for it to be heard, unless a
            // failure (a stopped link) or a stop cuts it short, or an output
            // that reports its progress reports none for a while: a server
            // that stopped would hold the transmitter keyed for all it holds.
            const auto until = *drain_ + 30ms;
            const bool reports = reports_;
            wait(lock, reports ? std::min(until, last_read_ + kStallAfter + 1ms) : until, stop,
                 [&] {
                     return failure_.has_value() || stop.stop_requested() || reports_ != reports;
                 });
            if (failure_ || stop.stop_requested()) continue;
            const auto now = MonoClock::now();
            if (now >= until) {
                drain_.reset();
                return true;
            }
            if (reports_ && now > last_read_ + kStallAfter) {
                reset_locked();
                return corvane::fail(kStalled);
            }
            continue;
        }
        if (stop.stop_requested()) {
            reset_locked();
            return false;
        }
        // As for room: sound that waits with nothing taken for a while is a
        // stalled output, and the transmitter must not stay keyed for it.
        const bool waiting = read_position_ < samples_.size();
        const auto stall_at = last_read_ + kStallAfter;
        const auto now = MonoClock::now();
        if (now >= deadline || (waiting && now > stall_at)) {
            reset_locked();
            return corvane::fail(kStalled);
        }
        wait(lock, waiting ? std::min(deadline, stall_at + 1ms) : deadline, stop,
             [&] { return failure_.has_value() || drain_.has_value() || stop.stop_requested(); });
    }
}

Result<void> PlayQueue::queue_whole(std::vector<float> samples) {
    std::lock_guard lock(mu_);
    if (failure_) return corvane::fail(*failure_);
    samples_ = std::move(samples);
    read_position_ = 0;
    drain_.reset();
    active_ = false;
    finished_ = false;
    last_read_ = MonoClock::now();
    return ok();
}

Result<bool> PlayQueue::play_and_drain(std::vector<float> samples, uint32_t rate,
                                       const std::stop_token& stop) {
    CORVANE_TRY_VOID(queue_whole(std::move(samples)));
    std::unique_lock lock(mu_);
    return drain_locked(lock, rate, stop);
}

Result<void> PlayQueue::begin_pump() {
    std::lock_guard lock(mu_);
    if (failure_) return corvane::fail(*failure_);
    std::vector<float>().swap(samples_);
    read_position_ = 0;
    drain_.reset();
    active_ = true;
    finished_ = false;
    last_read_ = MonoClock::now();
    return ok();
}

Result<PlayQueue::Room> PlayQueue::wait_for_room(size_t most_ahead, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (failure_) return corvane::fail(*failure_);
        if (stop.stop_requested()) {
            reset_locked();
            return Room::Stopped;
        }
        const size_t waiting = samples_.size() - read_position_;
        const auto stall_at = last_read_ + kStallAfter;
        if (waiting > 0 && MonoClock::now() > stall_at) {
            reset_locked();
            return Room::Stalled;
        }
        if (waiting < most_ahead) return Room::Ready;
        // The output wakes this wait whenever it takes sound.
        wait(lock, stall_at + 1ms, stop, [&] {
            return failure_.has_value() || stop.stop_requested() ||
                   samples_.size() - read_position_ < most_ahead;
        });
    }
}

void PlayQueue::append(const std::vector<float>& block) {
    if (block.empty()) return;  // moves nothing: no progress either
    std::lock_guard lock(mu_);
    // Sound that waited already waits on for an output that reports: only
    // its reports are progress then.
    if (!reports_ || read_position_ == samples_.size()) last_read_ = MonoClock::now();
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(read_position_));
    read_position_ = 0;
    samples_.insert(samples_.end(), block.begin(), block.end());
}

void PlayQueue::finish_pump() {
    std::lock_guard lock(mu_);
    finished_ = true;
}

Result<bool> PlayQueue::finish_and_drain(uint32_t rate, const std::stop_token& stop) {
    finish_pump();
    std::unique_lock lock(mu_);
    return drain_locked(lock, rate, stop);
}

void set_link_failure(PlayQueue& queue, const std::string& text) {
    queue.fail(text);
}

}  // namespace corvane
