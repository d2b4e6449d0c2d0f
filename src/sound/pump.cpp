#include "sound/pump.hpp"

#include <thread>

#include "corvane/numeric.hpp"

namespace corvane {

namespace {

using namespace std::chrono_literals;
const char* const kStalled = "the sound output stopped taking audio during the transmission";

void reset(PlayQueue& q) {
    std::lock_guard lock(q.mu);
    std::vector<float>().swap(q.samples);
    q.read_position = 0;
    q.active = false;
    q.finished = false;
}

Result<bool> stopped(PlayQueue& q) {
    reset(q);
    return false;
}

Result<bool> stalled(PlayQueue& q) {
    reset(q);
    return fail(kStalled);
}

}  // namespace

Result<bool> pump_playback(PlayQueue& q, uint32_t rate, const BlockSource& source,
                           const std::atomic<bool>& stop, std::chrono::nanoseconds lead) {
    const double lead_s = std::chrono::duration<double>(lead).count();
    const auto most_ahead = saturating_cast<uint64_t>(lead_s * static_cast<double>(rate));
    {
        std::lock_guard lock(q.mu);
        if (q.failure) return fail(*q.failure);
        std::vector<float>().swap(q.samples);
        q.read_position = 0;
        q.drain.reset();
        q.active = true;
        q.finished = false;
    }
    auto last_progress = MonoClock::now();
    size_t last_read = 0;
    bool source_ended = false;
    if (stop.load()) return stopped(q);

    while (true) {
        size_t count;
        size_t read;
        {
            std::lock_guard lock(q.mu);
            if (q.failure) return fail(*q.failure);
            count = q.samples.size();
            read = q.read_position;
        }
        if (read != last_read) {
            last_progress = MonoClock::now();
            last_read = read;
        } else if (count != last_read && MonoClock::now() - last_progress > 2s) {
            return stalled(q);
        }
        if (source_ended) break;
        if (count - read >= most_ahead) {
            std::this_thread::sleep_for(10ms);
        } else if (auto block = source()) {
            // An empty block moves nothing: it must not count as progress.
            if (!block->empty()) {
                std::lock_guard lock(q.mu);
                q.samples.erase(q.samples.begin(),
                                q.samples.begin() + static_cast<ptrdiff_t>(q.read_position));
                q.read_position = 0;
                q.samples.insert(q.samples.end(), block->begin(), block->end());
                last_progress = MonoClock::now();
                last_read = 0;
            }
        } else {
            source_ended = true;
            {
                std::lock_guard lock(q.mu);
                q.finished = true;
            }
            q.cv.notify_all();
        }
        if (stop.load()) return stopped(q);
    }

    std::unique_lock lock(q.mu);
    const double per_second = rate == 0 ? 1.0 : static_cast<double>(rate);
    const double remaining = static_cast<double>(q.samples.size() - q.read_position) / per_second;
    const auto deadline =
        MonoClock::now() + std::chrono::duration_cast<MonoClock::duration>(
                               std::chrono::duration<double>(2.0 * remaining + 1.0));
    while (true) {
        if (auto drain = q.drain) {
            q.drain.reset();
            lock.unlock();
            std::this_thread::sleep_until(*drain + 30ms);
            return true;
        }
        if (stop.load()) {
            lock.unlock();
            return stopped(q);
        }
        if (q.failure) return fail(*q.failure);
        if (MonoClock::now() >= deadline) {
            lock.unlock();
            return stalled(q);
        }
        q.cv.wait_for(lock, 50ms);
    }
}

}  // namespace corvane
