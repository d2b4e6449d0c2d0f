// The region download: one transfer on the manager's HTTP loop, streamed
// piece by piece into a ".part" file that is renamed into place only when it
// is whole and holds a region.

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/os_error.hpp"
#include "core/progress_throttle.hpp"
#include "core/thread_util.hpp"
#include "regions/region_manager.hpp"

namespace corvane::regions {

namespace fs = std::filesystem;
using http::Clock;
using http::Outcome;

namespace {

// Runs on the loop's thread from on_head, on_body and finish, so the page sees progress as id,
// received and total in that key order.
void emit_region_progress(EventSink& events, const std::string& id, uint64_t received,
                          uint64_t total) {
    nlohmann::ordered_json payload;
    payload["id"] = id;
    payload["received"] = received;
    payload["total"] = total;
    try {
        events.emit("region-progress", std::move(payload));
    } catch (...) {
        // A failure to emit is ignored.
        note_caught("a \"region-progress\" event was lost");
    }
}

// Whole seconds only: a quiet limit of 60000 ms reads "60 seconds", and 1500 ms reads "1 seconds".
std::string quiet_text(const DownloadLimits& limits) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.quiet).count();
    return fmt::format("the connection went quiet: nothing arrived for {} seconds", seconds);
}

}  // namespace

// A running download: filed under the page's id; cancel() reaches its transfer.
struct RegionManager::Filed {
    // Set by start_download once loop_->add returns; cancel() only reaches the loop when this is
    // non-zero.
    http::CurlLoop::Id transfer = 0;  // 0 until it is on the loop
    // Raised by cancel() before the transfer exists; start_download checks it after storing the id
    // and cancels then.
    bool cancelled = false;
};

// One download's state, touched by the loop's thread only once it runs.
struct RegionManager::Job {
    DownloadRequest request;
    std::shared_ptr<EventSink> events;
    RegionName name;
    fs::path final_path, part;
    // -1 means no part file is open; discard() uses it to decide whether a part file must be
    // removed.
    int fd = -1;
    // total stays 0 when the server sends no length, and the page gets 0 as the total.
    uint64_t received = 0, total = 0;
    ProgressThrottle throttle;

    ~Job() { discard(); }

    // After a successful finish the descriptor is already -1, so this does nothing and the renamed
    // region stays. In every other ending with the file open, the part file is closed and deleted.
    void discard() {
        if (fd < 0) return;
        close(std::exchange(fd, -1));
        unlink(part.c_str());
    }

    // The final answer's head: checked, and the part file made.
    std::optional<std::string> on_head(const http::AnswerHead& head,
                                       std::optional<uint64_t> length) {
        // Only a 2xx status is accepted: a 404 ends the download as "HTTP 404" before any file is
        // made.
        if (head.status() < 200 || head.status() > 299)
            return fmt::format("HTTP {}", head.status());
        total = length.value_or(0);
        // A server announcing another size than the page expects is not sending that region.
        if (request.expected_bytes != 0 && total != 0 && total != request.expected_bytes)
            return "size mismatch";
        // O_TRUNC overwrites a ".part" left from an earlier run; the name claim keeps a second
        // writer in this process away.
        fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fmt::format("failed to create {}: {}", part.string(), last_os_error());
        emit_region_progress(*events, request.id, 0, total);
        // The zero event counts as sent, so the next progress event waits until the throttle is
        // due again.
        throttle.sent(Clock::now());
        return std::nullopt;
    }

    std::optional<std::string> on_body(std::string_view piece) {
        // Not one byte past the expected size reaches the disk.
        if (request.expected_bytes != 0 && piece.size() > request.expected_bytes - received)
            return "size mismatch";
        if (auto w = write_all(fd, bytes_of(piece)); !w)
            return fmt::format("failed to write {}: {}", part.string(), w.error());
        received += piece.size();
        // Most pieces send no event. The final count is always sent by finish.
        if (throttle.due(Clock::now())) emit_region_progress(*events, request.id, received, total);
        return std::nullopt;
    }

    Result<nlohmann::ordered_json> finish(const Outcome& o, const DownloadLimits& limits) {
        using End = Outcome::End;
        const auto& url = request.url;
        // In the default case an open file means the head was accepted and the body broke off
        // midway. Without one, the request never got an answer.
        switch (o.end) {
            case End::Done:
                break;
            case End::Stopped:
                return fail("canceled");
            case End::Quiet:
                return fail(quiet_text(limits));
            case End::Refused:
                return fail(o.text);
            default:
                if (fd >= 0) return fail(fmt::format("download failed: {}", o.text));
                return fail(fmt::format("failed to request {}: {}", url, o.text));
        }
        // Done without a file: on_head was never reached.
        if (fd < 0) return fail(fmt::format("failed to request {}: no answer", url));
        // The data is synced before the rename, so the region in place is whole on disk. If
        // fdatasync fails, the || skips close, and discard() closes the descriptor later.
        if (fdatasync(fd) != 0 || close(std::exchange(fd, -1)) != 0) {
            auto text = fmt::format("failed to write {}: {}", part.string(), last_os_error());
            unlink(part.c_str());
            return fail(text);
        }
        // A short body is caught here: for example, 900 bytes received when 1000 were expected.
        if (request.expected_bytes != 0 && received != request.expected_bytes) {
            unlink(part.c_str());
            return fail("size mismatch");
        }
        auto header = read_region_header(part);
        if (!header) {
            unlink(part.c_str());
            return fail("invalid");
        }
        std::error_code ec;
        // prepare found no file at final_path and the claim keeps other writers in this process
        // off it, so the rename puts the region in place.
        fs::rename(part, final_path, ec);
        if (ec)
            return fail(fmt::format("failed to move {} into place: {}", part.string(),
                                    os_error_text(ec.value())));
        // Sent whether or not the throttle is due, so the page always sees the final count.
        emit_region_progress(*events, request.id, received, total);
        return RegionEntry{name.id, name.file_name, header->size, std::move(header->header)}
            .to_json();
    }
};

// The steps run in order: the name rule, then the existence check, then the claim, then the
// folder. Only a claim that succeeded is released here on a later failure. start_download clears
// the name on any failure, so its end step never releases a name this call does not hold.
Result<void> RegionManager::prepare(const DownloadRequest& request, Job& job) {
    auto name = region_file_name(request.file_name);
    if (!name) return std::move(name).take_error();
    job.name = std::move(name).value();
    job.final_path = folder_ / job.name.file_name;
    std::error_code ec;
    // symlink_status counts any link, even a dangling one, as an existing file.
    if (fs::exists(fs::symlink_status(job.final_path, ec))) return fail("exists");
    // Two writers of one ".part" file would corrupt each other.
    if (!claim_name(job.name.file_name)) return fail(busy_text(job.name.file_name));
    if (auto made = ensure_regions_folder(folder_); !made) {
        release_name(job.name.file_name);
        return made;
    }
    // For example, "alps.pmtiles" is written as "alps.pmtiles.part" until it is whole.
    job.part = job.final_path;
    job.part += ".part";
    return ok();
}

// A cancel before the transfer is on the loop only sets the flag. start_download applies it under
// the same mutex.
void RegionManager::cancel(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = downloads_.find(id);
    if (it == downloads_.end()) return;
    it->second->cancelled = true;
    if (it->second->transfer) loop_->cancel(it->second->transfer);
}

void RegionManager::unfile(const std::string& id, const std::shared_ptr<Filed>& filed) {
    std::lock_guard lock(mu_);
    // Only its own: a newer download under the same id stays cancellable.
    auto it = downloads_.find(id);
    if (it != downloads_.end() && it->second == filed) downloads_.erase(it);
}

// A quit refuses the download at once, and done runs on the caller's thread. The loop is made by
// the first download and reused by every later one.
void RegionManager::start_download(DownloadRequest request, EventSink& events, DownloadDone done) {
    auto filed = std::make_shared<Filed>();
    {
        std::lock_guard lock(mu_);
        if (closing_) return done(fail("canceled"));
        if (!loop_) {
            auto loop = http::CurlLoop::start("region-download");
            if (!loop) return done(fail("failed to create the HTTP client: " + loop.error()));
            loop_ = std::move(loop).value();
        }
        downloads_[request.id] = filed;  // an older one is dropped, not cancelled
    }
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    job->events = share_events(events);
    const std::string id = job->request.id;
    // The lambda holds filed and job, so both live until done has run. unfile comes before
    // release_name and done.
    auto end = [this, id, filed, job, done = std::move(done)](Result<nlohmann::ordered_json> r) {
        unfile(id, filed);
        if (!job->name.file_name.empty()) release_name(job->name.file_name);
        done(std::move(r));
    };
    if (auto ready = prepare(job->request, *job); !ready) {
        // Clearing the name keeps end from releasing a claim that belongs to another writer, or
        // one prepare already released.
        job->name.file_name.clear();  // not claimed
        return end(std::move(ready).take_error());
    }
    auto url = http::Url::parse(job->request.url);
    if (!url)
        return end(fail(fmt::format("failed to request {}: {}", job->request.url, url.error())));

    http::Request r(std::move(url).value());
    r.ca_file = ca_file_;
    r.connect = limits_.connect;
    r.quiet = limits_.quiet;
    r.max_redirects = static_cast<int>(limits_.max_redirects);
    http::Sink sink;
    sink.on_head = [job](const http::AnswerHead& head, std::optional<uint64_t> length) {
        return job->on_head(head, length);
    };
    sink.on_body = [job](std::string_view piece) { return job->on_body(piece); };
    // Runs on the loop's thread. discard() after finish deletes a part file still open, for
    // example when the transfer is Stopped mid-body.
    auto transfer = loop_->add(std::move(r), std::move(sink), [this, job, end](Outcome o) mutable {
        auto result = job->finish(o, limits_);
        job->discard();
        end(std::move(result));
    });
    // The id is stored and the flag is read under mu_. A cancel() racing with add therefore either
    // sees the id or leaves the flag for this check.
    std::lock_guard lock(mu_);
    filed->transfer = transfer;
    if (filed->cancelled) loop_->cancel(transfer);
}

}  // namespace corvane::regions
