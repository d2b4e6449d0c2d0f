/*
 * Runs one HTTP GET per call on a private curl loop and maps how it ended into HttpOutcome or
 * HttpError. get builds the request from HttpRequest, forwards head and body pieces to the
 * caller's callbacks and classifies failures through error_of. get_text is built on get: it
 * collects a bounded body and turns a non-2xx status into a plain answer. describe_http_error
 * gives an HttpError its short text.
 */
#include "update/feed_http.hpp"

#include <fmt/format.h>

#include "http/curl_loop.hpp"

namespace corvane {

namespace {

using http::Clock;
using http::Outcome;

HttpError error_of(const Outcome& o) {
    using Kind = HttpError::Kind;
    switch (o.end) {
        case Outcome::End::Stopped:
            return {Kind::Stopped, "the request was stopped", o.received};
        case Outcome::End::Refused:
            return {Kind::Refused, o.text, o.received};
        case Outcome::End::TimedOut: {
            // A time-out while the body kept arriving (its last piece came in
            // the second half of the time since its first) was a slow answer,
            // not a stall.
            bool arriving = o.received > 0 &&
                            o.last_piece - o.first_piece >= (Clock::now() - o.first_piece) / 2;
            // Example: first piece at 0 s, now 30 s; a last piece at 20 s gives 20 >= 15, TooSlow,
            // one at 10 s gives TimedOut, as does any time-out with no body byte.
            return {arriving ? Kind::TooSlow : Kind::TimedOut, o.text, o.received};
        }
        default:
            break;
    }
    // Other ends are sorted by the curl code: failing to resolve, reach or handshake with the host
    // counts as Connect.
    switch (o.code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return {Kind::Connect, o.text, o.received};
        default:
            // The text may name the host; the URL itself never goes into it.
            return {Kind::Other, o.text, o.received};
    }
}

// "Name: value" as the feeds' callers write their headers.
http::HeaderPairs pairs_of(const std::vector<std::string>& lines) {
    http::HeaderPairs out;
    for (const auto& line : lines) {
        auto colon = line.find(':');
        auto value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        // Example: "Accept:  text/plain" gives ("Accept", "text/plain"); only leading spaces are
        // removed, and a line without a colon becomes its whole text as name with an empty value.
        out.emplace_back(line.substr(0, colon), std::move(value));
    }
    return out;
}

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
    auto url = http::Url::parse(request.url);
    if (!url) return HttpError{HttpError::Kind::Other, url.error()};
    // One loop for this exchange: it ends, and its thread is joined, with the call.
    auto loop = http::CurlLoop::start("feed-http");
    if (!loop) return HttpError{HttpError::Kind::Other, "the HTTP client could not be built"};
    http::Request r(std::move(url).value());
    r.headers = pairs_of(request.headers);
    r.user_agent = options_.user_agent;
    r.ca_file = options_.ca_file;
    r.deadline = Clock::now() + std::chrono::seconds(request.timeout_seconds);
    // The earlier cut-off wins: a 30 s time-out with a deadline 5 s away ends at 5 s.
    if (request.deadline && *request.deadline < *r.deadline) r.deadline = request.deadline;
    r.stop = request.stop;
    http::Sink sink;
    // The sinks hold the request by reference, valid because perform returns before get does; a
    // missing callback accepts everything.
    sink.on_head = [&](const http::AnswerHead& head, std::optional<uint64_t> length) {
        if (!request.on_response) return std::optional<std::string>();
        return request.on_response(head.status(), length);
    };
    sink.on_body = [&](std::string_view piece) {
        if (!request.on_body) return std::optional<std::string>();
        return request.on_body(piece);
    };
    auto o = http::perform(**loop, std::move(r), std::move(sink));
    if (o.end != Outcome::End::Done) return error_of(o);
    // Only a finished exchange reports its status; its body went to on_body.
    return HttpOutcome{o.status};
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
            // The empty text refuses the answer so no body is read; other_status makes the status
            // come back as an Answer instead of the failure the refusal ends in.
            return "";
        }
        return std::nullopt;
    };
    r.on_body = [&](std::string_view chunk) -> std::optional<std::string> {
        // Example: limit 1000, 900 bytes held, a 200-byte piece gives 1100 > 1000, so the exchange
        // ends as Refused with this text.
        if (answer.body.size() + chunk.size() > limit)
            return fmt::format("the answer is larger than {} bytes", limit);
        answer.body.append(chunk);
        return std::nullopt;
    };
    auto outcome = get(r);
    if (other_status) return Answer{answer.status, {}};
    if (auto* e = std::get_if<HttpError>(&outcome)) return *e;
    return answer;
}

}  // namespace corvane
