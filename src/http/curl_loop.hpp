#pragma once
// The host's one HTTP client: a curl multi handle driven by one thread that
// the loop owns. Every exchange (the relay's, a region download, a feed
// request) is one transfer on it. Redirects are followed here, hop by hop,
// so that a caller's rule sees every hop before anything connects to it.
// Callbacks run on the loop's thread; nothing they throw escapes it.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <corvane/result.hpp>
#include "core/worker.hpp"
#include "http/http_rules.hpp"
#include "http/url.hpp"

namespace corvane::http {

using Clock = std::chrono::steady_clock;

// One exchange: what is sent, where, and how long it may take.
struct Request {
    explicit Request(Url to) : url(std::move(to)) {}

    std::string method = "GET";  // upper case, a token
    Url url;
    HeaderPairs headers;  // sent as given; an empty value is sent empty
    std::optional<std::string> body;
    std::string user_agent;                     // "" = none
    std::string ca_file;                        // "" = the system's
    std::vector<std::string> resolve;           // curl resolve overrides, for tests
    bool no_proxy = false;                      // true: never through a proxy from the environment
    std::optional<Clock::time_point> deadline;  // over all hops
    std::chrono::milliseconds connect{0};       // per connection; 0 = curl's default
    std::chrono::milliseconds quiet{0};         // nothing arriving for this long ends it; 0 = never
    uint64_t max_body = 0;                      // 0 = no bound
    int max_redirects = 10;
    // Before each redirect hop: a text refuses it.
    std::function<Result<void>(const Url& next)> allow_hop;
    // Asked to stop, the exchange that perform() runs ends as stopped at once
    // (perform cancels it).
    std::stop_token stop;
};

// What the transfer hands on as it goes, on the loop's thread. A text ends it.
struct Sink {
    // The final answer's head (no redirect left to follow), before any body.
    std::function<std::optional<std::string>(const AnswerHead& head,
                                             std::optional<uint64_t> length)>
        on_head;
    std::function<std::optional<std::string>(std::string_view piece)> on_body;
};

struct Outcome {
    enum class End {
        Done,      // the answer arrived whole
        Stopped,   // cancel() or the loop's stop
        TimedOut,  // the deadline or a connect time-out passed
        Quiet,     // nothing arrived for `quiet`
        TooLarge,  // the body passed `max_body`
        Refused,   // a sink or the hop rule refused; `text` is its reason
        TooManyRedirects,
        Failed,  // the exchange failed; `text` is curl's or ours
    };
    End end = End::Done;
    std::string text;
    CURLcode code = CURLE_OK;
    std::string host;        // of the hop that ended it, as the URL parser gave it
    bool head_seen = false;  // that hop's head had arrived
    long status = 0;
    uint64_t received = 0;  // body bytes of the final answer
    Clock::time_point first_piece{}, last_piece{};
};

class CurlLoop {
  public:
    using Id = uint64_t;
    using Done = std::function<void(Outcome)>;

    static Result<std::unique_ptr<CurlLoop>> start(std::string thread_name);
    ~CurlLoop();
    CurlLoop(const CurlLoop&) = delete;
    CurlLoop& operator=(const CurlLoop&) = delete;

    // Ends every transfer as stopped and joins the thread; later adds end
    // as stopped at once.
    void stop();

    // `done` runs once: on the loop's thread, or on the caller's when the
    // loop has stopped.
    Id add(Request request, Sink sink, Done done);
    // Ends that transfer as stopped, if it still runs.
    void cancel(Id id);

  private:
    struct Transfer;
    explicit CurlLoop(CURLM* multi);
    void run();
    void begin(std::unique_ptr<Transfer> t);
    void follow(std::unique_ptr<Transfer> t);
    void finish(CURL* easy, CURLcode code);
    void end(std::unique_ptr<Transfer> t, Outcome::End end, std::string text = {});
    int poll_timeout_ms() const;
    void end_quiet_ones();

    CURLM* multi_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Transfer>> pending_;
    std::vector<Id> cancelled_;
    Id next_id_ = 1;
    bool stopped_ = false;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;  // the loop thread's own
    Worker thread_;
};

// The blocking wrapper: runs the exchange on `loop` and waits for its end.
Outcome perform(CurlLoop& loop, Request request, Sink sink);

}  // namespace corvane::http
