#include "api/relay.hpp"

#include <fmt/format.h>

#include "api/reach_policy.hpp"
#include "core/utf8.hpp"

namespace corvane::api {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void Job::finish(Result<ApiResponse> r) {
    auto d = std::move(done);
    done = nullptr;
    if (d) d(std::move(r));
}

namespace {

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error request_failed(std::string_view host, std::string_view why) {
    return fail(fmt::format("request to {} failed: {}", shown_text(host), why));
}

Error reading_failed(std::string_view host, std::string_view why) {
    return fail(fmt::format("reading the answer from {} failed: {}", shown_text(host), why));
}

}  // namespace

struct Relay::Hop {
    struct EasyFree {
        void operator()(CURL* e) const { curl_easy_cleanup(e); }
    };
    struct ListFree {
        void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };

    Hop(std::shared_ptr<Job> j, Url u, uint64_t c) : job(std::move(j)), url(std::move(u)), cap(c) {}

    std::shared_ptr<Job> job;
    Url url;  // read by the easy handle, so declared before it
    uint64_t cap;
    std::unique_ptr<curl_slist, ListFree> headers;
    std::unique_ptr<CURL, EasyFree> easy;
    char error[CURL_ERROR_SIZE] = {};
    AnswerHead head;
    bool head_seen = false;
    std::optional<Url> redirect_to;
    int redirect_status = 0;
    std::string body;
    bool over_cap = false;
    std::string callback_error;

    std::string host() const { return utf8_lossy(url.host()); }

    // curl calls these on the loop thread; nothing may be thrown through curl.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* hop = static_cast<Hop*>(user);
        size_t n = size * count;
        try {
            hop->head.line(std::string_view(data, n));
            if (hop->head.complete() && !hop->head_seen) {
                hop->head_seen = true;
                int status = hop->head.status();
                auto location = hop->head.first("location");
                if (is_redirect(status) && location) {
                    // An unreadable Location leaves the answer as it is.
                    auto next = hop->url.join(*location);
                    if (next) {
                        hop->redirect_to.emplace(std::move(next).value());
                        hop->redirect_status = status;
                    }
                }
            }
            return n;
        } catch (const std::exception& e) {
            hop->callback_error = e.what();
            return 0;
        }
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* hop = static_cast<Hop*>(user);
        size_t n = size * count;
        if (hop->redirect_to) return 0;  // the hop is over: its body is not wanted
        if (hop->body.size() + n > hop->cap) {
            hop->over_cap = true;
            return 0;
        }
        try {
            if (hop->body.empty()) {
                curl_off_t length = -1;
                curl_easy_getinfo(hop->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                if (length > 0 && static_cast<uint64_t>(length) <= hop->cap)
                    hop->body.reserve(static_cast<size_t>(length));
            }
            hop->body.append(data, n);
            return n;
        } catch (const std::exception& e) {
            hop->callback_error = e.what();
            return 0;
        }
    }
};

Result<std::unique_ptr<Relay>> Relay::start(ApiClientOptions options) {
    std::unique_ptr<Relay> relay(new Relay(std::move(options)));
    for (const auto& r : relay->options_.resolve) {
        if (r.find('\0') != std::string::npos) return fail("a resolve entry holds a NUL byte");
        curl_slist* next = curl_slist_append(relay->resolve_, r.c_str());
        if (!next) return fail("out of memory");
        relay->resolve_ = next;
    }
    auto loop = CurlLoop::start();
    if (!loop) return std::move(loop).take_error();
    relay->loop_ = std::move(loop).value();
    return relay;
}

Relay::Relay(ApiClientOptions options) : options_(std::move(options)) {}

Relay::~Relay() {
    loop_.reset();  // ends every hop still running before the lists go
    curl_slist_free_all(resolve_);
}

Result<void> Relay::configure(Hop& hop, std::optional<milliseconds> remaining) {
    const Job& job = *hop.job;
    hop.easy.reset(curl_easy_init());
    if (!hop.easy) return request_failed(hop.host(), "the HTTP client could not start a request");
    CURL* e = hop.easy.get();

    bool has_content_type = false;
    bool has_expect = false;
    std::vector<std::string> lines;
    for (const auto& [name, value] : job.headers) {
        auto lower = ascii_lower(name);
        has_content_type |= lower == "content-type";
        has_expect |= lower == "expect";
        // "Name;" is how curl is told to send a header with an empty value.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // Headers curl would add on its own that the page did not ask for.
    if (job.body && !has_content_type) lines.push_back("Content-Type:");
    if (!has_expect) lines.push_back("Expect:");
    for (const auto& line : lines) {
        // The list keeps its head; a failed append leaves it as it was.
        curl_slist* head = curl_slist_append(hop.headers.get(), line.c_str());
        if (!head) return request_failed(hop.host(), "out of memory");
        if (!hop.headers) hop.headers.reset(head);
    }

    bool set_ok = true;
    auto set = [&](CURLoption opt, auto value) {
        set_ok = set_ok && curl_easy_setopt(e, opt, value) == CURLE_OK;
    };
    const auto& o = options_;
    set(CURLOPT_CURLU, hop.url.handle());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    // The host that was checked is the host connected to: no proxy from the environment.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) set(CURLOPT_CAINFO, o.ca_file.c_str());
    if (resolve_) set(CURLOPT_RESOLVE, resolve_);
    if (!o.user_agent.empty()) set(CURLOPT_USERAGENT, o.user_agent.c_str());
    if (remaining) set(CURLOPT_TIMEOUT_MS, static_cast<long>(remaining->count()));
    if (o.connect_timeout.count() > 0) {
        auto connect = o.connect_timeout;
        if (remaining && *remaining < connect) connect = *remaining;
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    }
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.answer_cap));
    set(CURLOPT_ERRORBUFFER, hop.error);
    set(CURLOPT_HEADERFUNCTION, &Hop::on_header);
    set(CURLOPT_HEADERDATA, &hop);
    set(CURLOPT_WRITEFUNCTION, &Hop::on_body);
    set(CURLOPT_WRITEDATA, &hop);
    set(CURLOPT_HTTPHEADER, hop.headers.get());
    if (job.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.body->size()));
        set(CURLOPT_POSTFIELDS, job.body->data());
    }
    if (job.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (job.method != "GET" || job.body) {
        set(CURLOPT_CUSTOMREQUEST, job.method.c_str());
    }
    if (!set_ok) return request_failed(hop.host(), "the HTTP client refused a setting");
    return ok();
}

void Relay::send(std::shared_ptr<Job> job, Url url) {
    auto hop = std::make_shared<Hop>(std::move(job), std::move(url), options_.answer_cap);
    std::optional<milliseconds> remaining;
    if (hop->job->deadline) {
        auto left = std::chrono::ceil<milliseconds>(*hop->job->deadline - Clock::now());
        if (left.count() <= 0) {
            hop->job->finish(request_failed(hop->host(), "the request took too long"));
            return;
        }
        remaining = left;
    }
    if (auto r = configure(*hop, remaining); !r) {
        hop->job->finish(std::move(r).take_error());
        return;
    }
    CURL* easy = hop->easy.get();
    loop_->add(easy, [this, hop](CURLcode code, bool stopped) {
        try {
            finished(hop, code, stopped);
        } catch (const std::exception& e) {
            hop->job->finish(request_failed(hop->host(), e.what()));
        }
    });
}

void Relay::finished(const std::shared_ptr<Hop>& hop, CURLcode code, bool stopped) {
    Job& job = *hop->job;
    std::string host = hop->host();
    if (stopped) {
        if (hop->head.complete())
            job.finish(reading_failed(host, "the HTTP client was shut down"));
        else
            job.finish(request_failed(host, "the HTTP client was shut down"));
        return;
    }
    if (hop->redirect_to) {
        follow(hop);
        return;
    }
    if (hop->over_cap || code == CURLE_FILESIZE_EXCEEDED) {
        job.finish(reading_failed(host, fmt::format("answer larger than {} bytes", hop->cap)));
        return;
    }
    if (code != CURLE_OK) {
        std::string why = !hop->callback_error.empty() ? hop->callback_error
                          : hop->error[0]              ? std::string(hop->error)
                                                       : std::string(curl_easy_strerror(code));
        why = utf8_lossy(why);
        if (hop->head.complete())
            job.finish(reading_failed(host, why));
        else
            job.finish(request_failed(host, why));
        return;
    }
    long status = 0;
    curl_easy_getinfo(hop->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    ApiResponse answer;
    answer.status = static_cast<uint16_t>(status);
    answer.headers = hop->head.pairs();
    answer.body = std::move(hop->body);
    job.finish(std::move(answer));
}

void Relay::follow(const std::shared_ptr<Hop>& hop) {
    auto job = hop->job;
    if (++job->redirects > options_.max_redirects) {
        job->finish(request_failed(hop->host(), "too many redirects"));
        return;
    }
    Url next = std::move(*hop->redirect_to);
    hop->redirect_to.reset();
    if (auto r = check_reach(next, options_.maker_domain); !r) {
        job->finish(std::move(r).take_error());
        return;
    }
    // 303 turns everything but HEAD into a GET without body; 301 and 302 do
    // that to POST; 307 and 308 keep method and body.
    int status = hop->redirect_status;
    bool to_get = (status == 303 && job->method != "HEAD") ||
                  ((status == 301 || status == 302) && job->method == "POST");
    auto drop = [&](std::initializer_list<std::string_view> names) {
        std::erase_if(job->headers, [&](const auto& h) {
            auto lower = ascii_lower(h.first);
            for (auto n : names)
                if (lower == n) return true;
            return false;
        });
    };
    if (to_get) {
        job->method = "GET";
        job->body.reset();
        drop({"content-type", "content-encoding", "content-language", "content-location"});
    }
    // Credentials meant for one server do not travel to another.
    if (!next.same_origin(hop->url)) drop({"authorization", "proxy-authorization"});
    send(std::move(job), std::move(next));
}

}  // namespace corvane::api
