/*
 * Turns a checked request into one transfer on the HTTP loop and maps its outcome to an answer or
 * an error. `start` rejects resolve entries that hold a NUL byte, then starts the loop. `send`
 * copies the options into the request and installs the per-hop reach check. It also sets up a sink
 * that fills a shared answer, and a completion handler that calls `done` through `answer_of`.
 */
#include "api/relay.hpp"

#include <fmt/format.h>

#include "api/reach_policy.hpp"
#include "core/utf8.hpp"

namespace corvane::api {

namespace {

Error request_failed(std::string_view host, std::string_view why) {
    return fail(fmt::format("request to {} failed: {}", shown_text(host), why));
}

Error reading_failed(std::string_view host, std::string_view why) {
    return fail(fmt::format("reading the answer from {} failed: {}", shown_text(host), why));
}

// `head_seen` picks the wording: before the answer's head, "request to X failed"; after it,
// "reading the answer from X failed".
Result<ApiResponse> answer_of(http::Outcome o, ApiResponse answer, uint64_t cap) {
    using End = http::Outcome::End;
    const std::string host = utf8_lossy(o.host);
    switch (o.end) {
        case End::Done:
            return answer;
        case End::Stopped:
            return o.head_seen ? reading_failed(host, "the HTTP client was shut down")
                               : request_failed(host, "the HTTP client was shut down");
        case End::TooLarge:
            return reading_failed(host, fmt::format("answer larger than {} bytes", cap));
        case End::Refused:
            // A refused hop keeps the policy's text unwrapped, so a redirect refusal reads like a
            // first-hop refusal.
            return fail(o.text);  // the reach policy's own text
        case End::TooManyRedirects:
            return request_failed(host, "too many redirects");
        default:
            break;
    }
    auto why = utf8_lossy(o.text);
    return o.head_seen ? reading_failed(host, why) : request_failed(host, why);
}

}  // namespace

Result<std::unique_ptr<Relay>> Relay::start(ApiClientOptions options) {
    for (const auto& r : options.resolve)
        if (r.find('\0') != std::string::npos) return fail("a resolve entry holds a NUL byte");
    // The relay is built before the loop; if the loop fails to start, the relay is dropped with
    // it.
    std::unique_ptr<Relay> relay(new Relay(std::move(options)));
    auto loop = http::CurlLoop::start("api-http");
    if (!loop) return std::move(loop).take_error();
    relay->loop_ = std::move(loop).value();
    return relay;
}

void Relay::send(http::Request request, ApiClient::Done done) {
    const auto& o = options_;
    request.user_agent = o.user_agent;
    request.ca_file = o.ca_file;
    request.resolve = o.resolve;
    request.no_proxy = true;
    request.connect = o.connect_timeout;
    request.max_body = o.answer_cap;
    request.max_redirects = o.max_redirects;
    // The domain is copied into the check, and each redirect target goes through the same
    // `check_reach` that `fetch` used.
    request.allow_hop = [domain = o.maker_domain](const Url& next) {
        return check_reach(next, domain);
    };
    // Filled on the loop's thread, read there by the last handler.
    auto answer = std::make_shared<ApiResponse>();
    http::Sink sink;
    sink.on_head = [answer, cap = o.answer_cap](const http::AnswerHead& head,
                                                std::optional<uint64_t> length) {
        answer->status = static_cast<uint16_t>(head.status());
        answer->headers = head.pairs();
        // Space is reserved only for a declared length within the cap. With a 64 MiB cap, a
        // declared 100 MiB answer reserves nothing.
        if (length && *length <= cap) answer->body.reserve(static_cast<size_t>(*length));
        return std::optional<std::string>();
    };
    sink.on_body = [answer](std::string_view piece) {
        answer->body.append(piece);
        return std::optional<std::string>();
    };
    loop_->add(std::move(request), std::move(sink),
               [answer, cap = o.answer_cap, done = std::move(done)](http::Outcome outcome) {
                   // The answer is moved out because this handler is its last reader.
                   done(answer_of(std::move(outcome), std::move(*answer), cap));
               });
}

}  // namespace corvane::api
