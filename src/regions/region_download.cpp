// The region download: one curl transfer driven on the download's own thread,
// streamed piece by piece into a ".part" file that is renamed into place only
// when it is whole and holds a region.

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/os_error.hpp"
#include "core/progress_throttle.hpp"
#include "regions/region_manager.hpp"

namespace corvane::regions {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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
    }
}

struct CurlEasy {
    CURL* h = curl_easy_init();
    ~CurlEasy() {
        if (h) curl_easy_cleanup(h);
    }
};

struct CurlMulti {
    CURLM* h = curl_multi_init();
    ~CurlMulti() {
        if (h) curl_multi_cleanup(h);
    }
};

// Lets a cancel from another thread wake the transfer's poll, for as long as
// the multi handle lives.
struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
    void wake() {
        std::lock_guard lock(mu);
        if (multi) curl_multi_wakeup(multi);
    }
    void detach() {
        std::lock_guard lock(mu);
        multi = nullptr;
    }
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// One transfer's state, shared with curl's callbacks on the same thread.
struct Transfer {
    Transfer(const DownloadRequest& request, EventSink& events, CURL* easy, fs::path part)
        : request(request), events(events), easy(easy), part(std::move(part)) {}

    const DownloadRequest& request;
    EventSink& events;
    CURL* easy;
    fs::path part;
    int fd = -1;
    bool headers_done = false;  // the final response's headers, after any redirect hops
    bool hop_has_location = false;
    std::optional<std::string> failure;  // our own reason to stop the transfer
    uint64_t received = 0;
    uint64_t total = 0;
    Clock::time_point last_arrival = Clock::now();
    ProgressThrottle throttle;

    void discard() {
        if (fd >= 0) {
            close(fd);
            fd = -1;
            unlink(part.c_str());
        }
    }

    // At the blank line after a response's headers: a redirect hop goes on,
    // the final answer is checked and the part file is made.
    bool on_headers_end() {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return true;
        if (status >= 300 && status < 400 && hop_has_location) return true;
        if (status < 200 || status > 299) {
            failure = fmt::format("HTTP {}", status);
            return false;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        total = length > 0 ? static_cast<uint64_t>(length) : 0;
        // A server announcing another size than the page expects is not sending that region.
        if (request.expected_bytes != 0 && total != 0 && total != request.expected_bytes) {
            failure = "size mismatch";
            return false;
        }
        fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            failure = fmt::format("failed to create {}: {}", part.string(), last_os_error());
            return false;
        }
        headers_done = true;
        emit_region_progress(events, request.id, 0, total);
        throttle.sent(Clock::now());
        return true;
    }

    size_t on_header(const char* data, size_t n) {
        last_arrival = Clock::now();
        std::string_view line(data, n);
        if (starts_with_nocase(line, "http/")) hop_has_location = false;
        if (starts_with_nocase(line, "location:")) hop_has_location = true;
        if (line == "\r\n" || line == "\n") return on_headers_end() ? n : 0;
        return n;
    }

    size_t on_body(const char* data, size_t n) {
        auto now = Clock::now();
        last_arrival = now;
        if (!headers_done) return n;  // the body of a redirect hop
        // Not one byte past the expected size reaches the disk.
        if (request.expected_bytes != 0 && n > request.expected_bytes - received) {
            failure = "size mismatch";
            return 0;
        }
        size_t done = 0;
        while (done < n) {
            ssize_t w = write(fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                failure = fmt::format("failed to write {}: {}", part.string(), last_os_error());
                return 0;
            }
            done += static_cast<size_t>(w);
        }
        received += n;
        if (throttle.due(now)) emit_region_progress(events, request.id, received, total);
        return n;
    }

    static size_t header_cb(char* data, size_t size, size_t n, void* self) {
        return static_cast<Transfer*>(self)->on_header(data, size * n);
    }
    static size_t body_cb(char* data, size_t size, size_t n, void* self) {
        return static_cast<Transfer*>(self)->on_body(data, size * n);
    }
};

std::string quiet_text(const DownloadLimits& limits) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.quiet).count();
    return fmt::format("the connection went quiet: nothing arrived for {} seconds", seconds);
}

}  // namespace

Result<nlohmann::ordered_json> RegionManager::download_filed(const DownloadRequest& request,
                                                             const StopSignal& cancel,
                                                             EventSink& events) {
    auto name = region_file_name(request.file_name);
    if (!name) return std::move(name).take_error();
    fs::path final_path = folder_ / name->file_name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(final_path, ec))) return fail("exists");
    // Two writers of one ".part" file would corrupt each other.
    if (!claim_name(name->file_name))
        return fail(fmt::format("another download or import of {} is running", name->file_name));
    struct Release {
        RegionManager* m;
        std::string n;
        ~Release() { m->release_name(n); }
    } release{this, name->file_name};
    CORVANE_TRY_VOID(ensure_regions_folder(folder_));
    fs::path part = final_path;
    part += ".part";

    CurlEasy easy;
    CurlMulti multi;
    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer t(request, events, easy.h, part);
    if (!easy.h || !multi.h)
        return fail("failed to create the HTTP client: curl could not be initialised");
    // A failure of any of these settings means this curl cannot make the client.
    CURLcode set = CURLE_OK;
    auto opt = [&](CURLoption o, auto v) {
        if (set == CURLE_OK) set = curl_easy_setopt(easy.h, o, v);
    };
    opt(CURLOPT_URL, request.url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_FOLLOWLOCATION, 1L);
    opt(CURLOPT_MAXREDIRS, limits_.max_redirects);
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    opt(CURLOPT_NOSIGNAL, 1L);
    // Behind an HTTPS proxy the tunnel's own answer must not pass for the server's.
    opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!ca_file_.empty()) opt(CURLOPT_CAINFO, ca_file_.c_str());
    opt(CURLOPT_ERRORBUFFER, error_buffer);
    opt(CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    opt(CURLOPT_HEADERDATA, &t);
    opt(CURLOPT_WRITEFUNCTION, &Transfer::body_cb);
    opt(CURLOPT_WRITEDATA, &t);
    if (set != CURLE_OK)
        return fail(fmt::format("failed to create the HTTP client: {}", curl_easy_strerror(set)));

    auto waker = std::make_shared<Waker>();
    waker->multi = multi.h;
    // A copy of the signal: its callbacks stay with it after the transfer ends.
    StopSignal signal = cancel;
    signal.on_stop([waker] { waker->wake(); });
    curl_multi_add_handle(multi.h, easy.h);
    t.last_arrival = Clock::now();

    std::optional<std::string> outcome;  // set when the transfer is over
    CURLcode code = CURLE_OK;
    bool finished = false;
    while (!finished) {
        if (cancel.stopped()) {
            outcome = "canceled";
            break;
        }
        int running = 0;
        curl_multi_perform(multi.h, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.h, &left))
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                finished = true;
            }
        if (finished) break;
        if (cancel.stopped()) {
            outcome = "canceled";
            break;
        }
        auto quiet_for = Clock::now() - t.last_arrival;
        if (quiet_for >= limits_.quiet) {
            outcome = quiet_text(limits_);
            break;
        }
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(limits_.quiet - quiet_for);
        int wait_ms = static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 1, 1000));
        curl_multi_poll(multi.h, nullptr, 0, wait_ms, nullptr);
    }
    waker->detach();
    curl_multi_remove_handle(multi.h, easy.h);

    if (!outcome) {
        if (t.failure) {
            outcome = *t.failure;
        } else if (code != CURLE_OK) {
            std::string why = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
            outcome = t.headers_done ? fmt::format("download failed: {}", why)
                                     : fmt::format("failed to request {}: {}", request.url, why);
        } else if (!t.headers_done) {
            outcome = fmt::format("failed to request {}: no answer", request.url);
        }
    }
    if (outcome) {
        t.discard();
        return fail(*outcome);
    }

    if (fdatasync(t.fd) != 0 || close(std::exchange(t.fd, -1)) != 0) {
        auto text = fmt::format("failed to write {}: {}", part.string(), last_os_error());
        if (t.fd >= 0) close(t.fd);
        unlink(part.c_str());
        return fail(text);
    }
    if (request.expected_bytes != 0 && t.received != request.expected_bytes) {
        unlink(part.c_str());
        return fail("size mismatch");
    }
    auto header = read_region_header(part);
    if (!header) {
        unlink(part.c_str());
        return fail("invalid");
    }
    fs::rename(part, final_path, ec);
    if (ec)
        return fail(fmt::format("failed to move {} into place: {}", part.string(),
                                os_error_text(ec.value())));
    emit_region_progress(events, request.id, t.received, t.total);
    return RegionEntry{name->id, name->file_name, header->size, std::move(header->header)}
        .to_json();
}

}  // namespace corvane::regions
