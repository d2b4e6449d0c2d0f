/*
 * Runs HTTP exchanges on one thread through a curl multi handle. Callers on any thread queue
 * transfers with add and ask to drop them with cancel; both append under mu_ and wake the multi
 * handle, and each round of run moves them over, starts new transfers, drives curl and passes
 * completed ones to finish. finish either follows a redirect by reconfiguring the same Transfer
 * for the next hop or ends it through end, which builds the Outcome and calls the Done handler.
 * perform wraps add and cancel into a blocking call.
 */
#include "http/curl_loop.hpp"

#include <algorithm>
#include <climits>

#include "core/thread_util.hpp"

namespace corvane::http {

// Named, not unnamed: CurlLoop::Transfer's fields have them.
struct EasyFree {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

namespace {

using std::chrono::milliseconds;

// Only these statuses, with a Location header, are followed; 300 and 304 are handed on as answers.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Appends to a list that keeps its head; a failed append leaves it as it was.
bool append(List& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) return false;
    if (!list) list.reset(head);
    return true;
}

}  // namespace

// Owned first by pending_, then by running_ under its easy handle, and last by end; the per-hop
// fields are reset in follow before the next hop.
struct CurlLoop::Transfer {
    Transfer(Id i, Request r, Sink s, Done d)
        : id(i), req(std::move(r)), sink(std::move(s)), done(std::move(d)) {}

    Id id;
    Request req;  // its url is read by the easy handle, so declared before it
    Sink sink;
    Done done;
    List headers, resolve;
    std::unique_ptr<CURL, EasyFree> easy;
    char error[CURL_ERROR_SIZE] = {};
    std::string callback_error;
    // The hop under way.
    AnswerHead head;
    bool head_done = false;
    bool final = false;  // its answer is the one handed on
    std::optional<Url> redirect_to;
    int redirect_status = 0;
    int redirects = 0;
    // The final answer.
    std::optional<std::string> refused;
    bool too_large = false;
    CURLcode code = CURLE_OK;
    uint64_t received = 0;
    Clock::time_point first_piece{}, last_piece{}, last_arrival = Clock::now();

    Result<void> configure();

    size_t on_header(std::string_view line);
    size_t on_body(std::string_view piece);

    // curl calls these on the loop thread; nothing may be thrown through curl.
    template <size_t (Transfer::*On)(std::string_view)>
    static size_t piece_cb(char* data, size_t size, size_t n, void* self) {
        auto* t = static_cast<Transfer*>(self);
        try {
            return (t->*On)({data, size * n});
        } catch (const std::exception& e) {
            t->callback_error = e.what();
            return 0;
        } catch (...) {
            note_caught("an HTTP callback failed");
            t->callback_error = "a callback failed";
            return 0;
        }
    }
};

// head_done makes the answer handled once per hop. A followable redirect records its target and
// lets the rest of the headers pass; any other complete head is final, and a refusal from on_head
// returns 0 to abort.
size_t CurlLoop::Transfer::on_header(std::string_view line) {
    last_arrival = Clock::now();
    head.line(line);
    if (!head.complete() || head_done) return line.size();
    head_done = true;
    int status = head.status();
    auto location = head.first("location");
    if (is_redirect(status) && location) {
        // An unreadable Location leaves the answer as it is.
        if (auto next = req.url.join(*location)) {
            redirect_to.emplace(std::move(next).value());
            redirect_status = status;
            return line.size();
        }
    }
    final = true;
    if (!sink.on_head) return line.size();
    std::optional<uint64_t> length;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0)
        length = static_cast<uint64_t>(announced);
    refused = sink.on_head(head, length);
    return refused ? 0 : line.size();
}

// Aborting a redirect hop's body is not a failure: finish checks redirect_to before the curl code
// and follows. The cap is tested as a subtraction so received + size cannot overflow: max_body
// 1000, received 900, piece 200 gives 200 > 100, so too large.
size_t CurlLoop::Transfer::on_body(std::string_view piece) {
    auto now = Clock::now();
    last_arrival = now;
    if (redirect_to) return 0;  // the hop is over: its body is not wanted
    if (!final) return piece.size();
    if (req.max_body && piece.size() > req.max_body - received) {
        too_large = true;
        return 0;
    }
    if (received == 0) first_piece = now;
    last_piece = now;
    received += piece.size();
    if (sink.on_body) refused = sink.on_body(piece);
    return refused ? 0 : piece.size();
}

// Runs for every hop. Time left is rounded up, so 0.4 ms left becomes 1 ms; none left fails with
// the very text begin matches to report a timeout.
Result<void> CurlLoop::Transfer::configure() {
    std::optional<milliseconds> remaining;
    if (req.deadline) {
        auto left = std::chrono::ceil<milliseconds>(*req.deadline - Clock::now());
        if (left.count() <= 0) return fail("the request took too long");
        remaining = left;
    }
    easy.reset(curl_easy_init());
    if (!easy) return fail("the HTTP client could not start a request");
    headers.reset();
    bool has_content_type = false, has_expect = false;
    for (const auto& [name, value] : req.headers) {
        auto lower = ascii_lower(name);
        has_content_type |= lower == "content-type";
        has_expect |= lower == "expect";
        // "Name;" is how curl is told to send a header with an empty value.
        if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
            return fail("out of memory");
    }
    // Headers curl would add on its own that the caller did not ask for.
    if (req.body && !has_content_type && !append(headers, "Content-Type:"))
        return fail("out of memory");
    if (!has_expect && !append(headers, "Expect:")) return fail("out of memory");
    // The resolve list is built on the first hop and kept for later ones, while the header list is
    // rebuilt because follow may have dropped headers.
    if (!resolve)
        for (const auto& r : req.resolve)
            if (r.find('\0') != std::string::npos || !append(resolve, r))
                return fail("a resolve entry could not be used");

    CURL* e = easy.get();
    bool set_ok = true;
    // Once one setting fails, the short-circuit skips every later curl_easy_setopt call.
    auto set = [&](CURLoption opt, auto value) {
        set_ok = set_ok && curl_easy_setopt(e, opt, value) == CURLE_OK;
    };
    set(CURLOPT_CURLU, req.url.handle());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    // The host that was checked is the host connected to.
    if (req.no_proxy) set(CURLOPT_PROXY, "");
    // Behind a proxy the tunnel's own answer must not pass for the server's.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.ca_file.empty()) set(CURLOPT_CAINFO, req.ca_file.c_str());
    if (resolve) set(CURLOPT_RESOLVE, resolve.get());
    if (!req.user_agent.empty()) set(CURLOPT_USERAGENT, req.user_agent.c_str());
    if (remaining) set(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining->count()));
    // The connect limit never passes the time left: connect 10 s with 3 s remaining gives 3 s.
    if (req.connect.count() > 0) {
        auto connect = req.connect;
        if (remaining && *remaining < connect) connect = *remaining;
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    }
    // Lets curl stop early when an announced length is over the cap; on_body checks the bytes that
    // really arrive.
    if (req.max_body) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
    set(CURLOPT_ERRORBUFFER, error);
    set(CURLOPT_HEADERFUNCTION, &Transfer::piece_cb<&Transfer::on_header>);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::piece_cb<&Transfer::on_body>);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HTTPHEADER, headers.get());
    if (req.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        set(CURLOPT_POSTFIELDS, req.body->data());
    }
    // A GET with a body gets an explicit method, since the body fields alone would make curl send
    // POST.
    if (req.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || req.body) {
        set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (!set_ok) return fail("the HTTP client refused a setting");
    // Each hop starts its quiet limit afresh.
    last_arrival = Clock::now();
    return ok();
}

// curl_global_init runs once and a failed code is kept for later calls. The thread gets a raw
// pointer, which stays good because the destructor stops the thread before the loop is freed.
Result<std::unique_ptr<CurlLoop>> CurlLoop::start(std::string thread_name) {
    static std::once_flag global;
    static CURLcode global_rc = CURLE_OK;
    std::call_once(global, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_rc != CURLE_OK) return fail(curl_easy_strerror(global_rc));
    CURLM* multi = curl_multi_init();
    if (!multi) return fail("the HTTP client could not be created");
    std::unique_ptr<CurlLoop> loop(new CurlLoop(multi));
    auto started = loop->thread_.start(std::move(thread_name), [raw = loop.get()] {
        try {
            raw->run();
        } catch (...) {
            note_caught("the HTTP loop ended");
        }
    });
    if (!started) return std::move(started).take_error();
    return loop;
}

CurlLoop::CurlLoop(CURLM* multi) : multi_(multi) {}

// The thread is joined first so the multi handle is not cleaned up while run still uses it.
CurlLoop::~CurlLoop() {
    stop();
    curl_multi_cleanup(multi_);
}

// The flag is set under mu_, and run sees it at the top of its next round after the wakeup.
void CurlLoop::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.stop();
}

// The id is handed back even when the loop has stopped; then the transfer ends at once on this
// thread, after mu_ is released.
CurlLoop::Id CurlLoop::add(Request request, Sink sink, Done done) {
    std::unique_lock lock(mu_);
    Id id = next_id_++;
    auto t = std::make_unique<Transfer>(id, std::move(request), std::move(sink), std::move(done));
    if (!stopped_) {
        pending_.push_back(std::move(t));
        curl_multi_wakeup(multi_);
        return id;
    }
    lock.unlock();
    end(std::move(t), Outcome::End::Stopped);
    return id;
}

// A round begins its fresh transfers before it looks at cancels, so a cancel just after add still
// finds its transfer; ids no longer running are ignored.
void CurlLoop::cancel(Id id) {
    std::lock_guard lock(mu_);
    cancelled_.push_back(id);
    curl_multi_wakeup(multi_);
}

// Everything the Outcome needs is copied and the handler moved out before the Transfer is freed.
void CurlLoop::end(std::unique_ptr<Transfer> t, Outcome::End end, std::string text) {
    Outcome out;
    out.end = end;
    out.text = std::move(text);
    out.code = t->code;
    out.host = t->req.url.host();
    out.head_seen = t->head_done;
    out.status = t->head.status();
    out.received = t->received;
    out.first_piece = t->first_piece;
    out.last_piece = t->last_piece;
    auto done = std::move(t->done);
    t.reset();  // the easy handle is out of the multi handle: it goes first
    // Nothing may escape the loop thread.
    try {
        if (done) done(std::move(out));
    } catch (...) {
        note_caught("a finished transfer's handler failed");
    }
}

// A timeout is told apart from other setup failures by configure's error text.
void CurlLoop::begin(std::unique_ptr<Transfer> t) {
    if (auto r = t->configure(); !r) {
        bool late = r.error() == "the request took too long";
        return end(std::move(t), late ? Outcome::End::TimedOut : Outcome::End::Failed, r.error());
    }
    CURL* easy = t->easy.get();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK)
        return end(std::move(t), Outcome::End::Failed, "the HTTP client could not start a request");
    running_.emplace(easy, std::move(t));
}

// With max_redirects 3, the fourth redirect ends the transfer; allow_hop sees the target before
// anything changes. configure replaces the easy handle, which finish has already taken out of the
// multi handle.
void CurlLoop::follow(std::unique_ptr<Transfer> t) {
    if (++t->redirects > t->req.max_redirects)
        return end(std::move(t), Outcome::End::TooManyRedirects, "too many redirects");
    Url next = std::move(*t->redirect_to);
    if (t->req.allow_hop)
        if (auto r = t->req.allow_hop(next); !r)
            return end(std::move(t), Outcome::End::Refused, r.error());
    // 303 turns everything but HEAD into a GET without body; 301 and 302 do
    // that to POST; 307 and 308 keep method and body.
    auto& req = t->req;
    int status = t->redirect_status;
    // A POST meeting 302 becomes a GET; a PUT meeting 302 keeps its method and body.
    bool to_get = (status == 303 && req.method != "HEAD") ||
                  ((status == 301 || status == 302) && req.method == "POST");
    auto drop = [&](std::initializer_list<std::string_view> names) {
        std::erase_if(req.headers, [&](const auto& h) {
            auto lower = ascii_lower(h.first);
            return std::find(names.begin(), names.end(), lower) != names.end();
        });
    };
    if (to_get) {
        req.method = "GET";
        req.body.reset();
        drop({"content-type", "content-encoding", "content-language", "content-location"});
    }
    // Credentials meant for one server do not travel to another.
    if (!next.same_origin(req.url)) drop({"authorization", "proxy-authorization"});
    req.url = std::move(next);
    t->redirect_to.reset();
    t->head = AnswerHead();
    t->head_done = false;
    t->error[0] = '\0';
    t->callback_error.clear();
    begin(std::move(t));
}

// Order matters: a refusal or size cap makes a callback return 0, so curl reports a write error
// that must not be taken as the cause. Error text prefers the callback's message, then curl's
// buffer, then the code's generic text.
void CurlLoop::finish(CURL* easy, CURLcode code) {
    curl_multi_remove_handle(multi_, easy);
    auto it = running_.find(easy);
    if (it == running_.end()) return;
    auto t = std::move(it->second);
    running_.erase(it);
    t->code = code;
    using End = Outcome::End;
    if (t->redirect_to) return follow(std::move(t));
    if (t->refused) {
        auto text = std::move(*t->refused);
        return end(std::move(t), End::Refused, std::move(text));
    }
    if (t->too_large || code == CURLE_FILESIZE_EXCEEDED) return end(std::move(t), End::TooLarge);
    if (code != CURLE_OK) {
        std::string why = !t->callback_error.empty() ? t->callback_error
                          : t->error[0]              ? std::string(t->error)
                                                     : std::string(curl_easy_strerror(code));
        return end(std::move(t), code == CURLE_OPERATION_TIMEDOUT ? End::TimedOut : End::Failed,
                   std::move(why));
    }
    end(std::move(t), End::Done);
}

// Wakes for the first quiet limit to pass; otherwise only a socket or a wakeup does.
int CurlLoop::poll_timeout_ms() const {
    auto now = Clock::now();
    milliseconds wait = std::chrono::hours(1);
    for (const auto& [easy, t] : running_) {
        if (t->req.quiet.count() > 0)
            wait = std::min(wait,
                            std::chrono::ceil<milliseconds>(t->last_arrival + t->req.quiet - now));
    }
    return static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT_MAX));
}

// The quiet handles are collected first because ending one erases it from running_.
void CurlLoop::end_quiet_ones() {
    auto now = Clock::now();
    std::vector<CURL*> quiet;
    for (const auto& [easy, t] : running_)
        if (t->req.quiet.count() > 0 && now - t->last_arrival >= t->req.quiet)
            quiet.push_back(easy);
    for (CURL* easy : quiet) {
        curl_multi_remove_handle(multi_, easy);
        auto t = std::move(running_.at(easy));
        running_.erase(easy);
        end(std::move(t), Outcome::End::Quiet);
    }
}

// Each round takes the queues under mu_, begins, cancels, performs, finishes completed transfers,
// ends quiet ones and then polls.
void CurlLoop::run() {
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> fresh;
        std::vector<Id> cancels;
        {
            std::lock_guard lock(mu_);
            if (stopped_) break;
            fresh.swap(pending_);
            cancels.swap(cancelled_);
        }
        for (auto& t : fresh)
            begin(std::move(t));
        for (Id id : cancels) {
            auto it = std::find_if(running_.begin(), running_.end(),
                                   [id](const auto& r) { return r.second->id == id; });
            if (it == running_.end()) continue;
            curl_multi_remove_handle(multi_, it->first);
            auto t = std::move(it->second);
            running_.erase(it);
            end(std::move(t), Outcome::End::Stopped);
        }
        int still_running = 0;
        curl_multi_perform(multi_, &still_running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
            if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
        end_quiet_ones();
        // Returns on socket activity, a wakeup from add, cancel or stop, or the timeout.
        curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr);
    }
    // Stopped: every transfer still known ends as stopped.
    for (auto& [easy, t] : running_) {
        curl_multi_remove_handle(multi_, easy);
        end(std::move(t), Outcome::End::Stopped);
    }
    running_.clear();
    // Transfers queued before the stop was seen, but never begun, end as stopped too.
    std::vector<std::unique_ptr<Transfer>> left_over;
    {
        std::lock_guard lock(mu_);
        left_over.swap(pending_);
    }
    for (auto& t : left_over)
        end(std::move(t), Outcome::End::Stopped);
}

// Blocks the calling thread until the loop thread hands back the Outcome; the handler touches this
// frame's locals, which stay alive because the wait lasts until outcome is set. A stop already
// requested runs the callback at once, cancelling right after the add.
Outcome perform(CurlLoop& loop, Request request, Sink sink) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Outcome> outcome;
    std::stop_token stop = request.stop;
    const auto id = loop.add(std::move(request), std::move(sink), [&](Outcome o) {
        std::lock_guard lock(mu);
        outcome = std::move(o);
        cv.notify_one();  // under the lock: the waiter's frame may go as soon as it sees it
    });
    // A stop, asked before or while the exchange runs, cancels it.
    std::stop_callback cancel(stop, [&loop, id] { loop.cancel(id); });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outcome.has_value(); });
    return std::move(*outcome);
}

}  // namespace corvane::http
