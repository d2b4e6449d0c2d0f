#include "update/feed_http.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <memory>

namespace corvane {

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void init_curl() {
    static CurlGlobal global;
}

using Clock = std::chrono::steady_clock;

struct Transfer {
    const HttpRequest* request = nullptr;
    CURL* easy = nullptr;
    bool responded = false;
    std::optional<HttpError> abort;  // why our own callback ended the exchange
    Clock::time_point first_piece{}, last_piece{};
    uint64_t received = 0;

    // A time-out while the body kept arriving (its last piece came in the
    // second half of the time since its first) was a slow answer, not a stall.
    HttpError timed_out(std::string text) const {
        bool arriving =
            received > 0 && last_piece - first_piece >= (Clock::now() - first_piece) / 2;
        return HttpError{arriving ? HttpError::Kind::TooSlow : HttpError::Kind::TimedOut,
                         std::move(text), received};
    }
};

long status_of(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::optional<uint64_t> length_of(CURL* easy) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
        return std::nullopt;
    return static_cast<uint64_t>(length);
}

// The status callback runs once, before the first piece of the body (or at the end).
bool respond(Transfer& t) {
    if (t.responded) return true;
    t.responded = true;
    if (!t.request->on_response) return true;
    if (auto refused = t.request->on_response(status_of(t.easy), length_of(t.easy))) {
        t.abort = HttpError{HttpError::Kind::Refused, *refused};
        return false;
    }
    return true;
}

size_t on_write(char* data, size_t, size_t size, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (!respond(t)) return CURL_WRITEFUNC_ERROR;
    t.last_piece = Clock::now();
    if (t.received == 0) t.first_piece = t.last_piece;
    t.received += size;
    if (t.request->on_body)
        if (auto refused = t.request->on_body(std::string_view(data, size))) {
            t.abort = HttpError{HttpError::Kind::Refused, *refused};
            return CURL_WRITEFUNC_ERROR;
        }
    return size;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.request->stop && t.request->stop->load()) {
        t.abort = HttpError{HttpError::Kind::Stopped, "the request was stopped"};
        return 1;
    }
    if (t.request->deadline && std::chrono::steady_clock::now() >= *t.request->deadline) {
        t.abort = t.timed_out("the deadline passed");
        return 1;
    }
    return 0;
}

HttpError error_of(CURLcode code, const char* detail) {
    using Kind = HttpError::Kind;
    Kind kind = Kind::Other;
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            kind = Kind::Connect;
            break;
        default:
            break;
    }
    // The detail buffer may name the host; the URL itself never goes into it.
    std::string text = *detail ? detail : curl_easy_strerror(code);
    return HttpError{kind, std::move(text)};
}

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

std::string describe_http_error(const HttpError& error, long seconds) {
    switch (error.kind) {
        case HttpError::Kind::TimedOut:
            return fmt::format("no answer in {} s", seconds);
        case HttpError::Kind::TooSlow:
            return fmt::format("too slow: only {} bytes arrived in {} s", error.received, seconds);
        case HttpError::Kind::Connect:
            return "could not connect";
        default:
            return error.text;
    }
}

std::variant<HttpOutcome, HttpError> FeedClient::get(const HttpRequest& request) const {
    init_curl();
    EasyPtr easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return HttpError{HttpError::Kind::Other, "the HTTP client could not be built"};
    HeaderList headers(nullptr, curl_slist_free_all);
    for (const auto& h : request.headers) {
        auto* grown = curl_slist_append(headers.get(), h.c_str());
        if (!grown) return HttpError{HttpError::Kind::Other, "out of memory"};
        headers.release();
        headers.reset(grown);
    }
    Transfer t;
    t.request = &request;
    t.easy = easy.get();
    char detail[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_TIMEOUT, request.timeout_seconds);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    CURLcode code = curl_easy_perform(e);
    if (t.abort) return *t.abort;
    if (code == CURLE_OPERATION_TIMEDOUT) return t.timed_out(detail[0] ? detail : "timed out");
    if (code != CURLE_OK) return error_of(code, detail);
    if (!respond(t)) return *t.abort;  // an answer without a body
    return HttpOutcome{status_of(e)};
}

std::variant<FeedClient::Answer, HttpError> FeedClient::get_text(const HttpRequest& request,
                                                                 size_t limit) const {
    Answer answer;
    bool other_status = false;
    HttpRequest r = request;
    r.on_response = [&](long status, std::optional<uint64_t>) -> std::optional<std::string> {
        answer.status = status;
        if (status < 200 || status > 299) {
            other_status = true;
            return "";
        }
        return std::nullopt;
    };
    r.on_body = [&](std::string_view chunk) -> std::optional<std::string> {
        if (answer.body.size() + chunk.size() > limit)
            return fmt::format("the answer is larger than {} bytes", limit);
        answer.body.append(chunk);
        return std::nullopt;
    };
    auto outcome = get(r);
    if (other_status) return Answer{answer.status, {}};
    if (auto* error = std::get_if<HttpError>(&outcome)) return *error;
    return answer;
}

}  // namespace corvane
