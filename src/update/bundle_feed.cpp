/*
 * Builds the feed address, asks the feed for an offer, parses and checks the answer, then decides
 * what the waiting bundle becomes. check_feed_base_url normalises the base, and bundle_feed_url
 * then also requires https and appends the host fingerprint and, if given, the running id.
 * fetch_bundle_offer returns no offer on 204, a failure text on other errors, or a parsed Offer
 * with sane ids. bundle_check holds state_lock while it compares that offer with the built-in,
 * failed, current, waiting and previous records. It saves only when waiting changed, then leaves
 * the offer under offer_lock for a later download.
 */
#include "update/bundle_feed.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json_read.hpp"
#include "core/utf8.hpp"
#include "update/bundle_select.hpp"
#include "update/bundle_state.hpp"
#include "update/journal.hpp"

namespace corvane {

namespace {

using ojson = nlohmann::ordered_json;
// An Offer is a few hundred bytes; anything this large is not one.
constexpr size_t kOfferLimit = 1 << 20;

// Matches only when the slot holds a record whose id equals `id`; an empty slot never matches.
bool has_id(const std::optional<BundleRecord>& r, const std::string& id) {
    return r && r->id == id;
}

}  // namespace

Result<std::string> check_feed_base_url(std::string_view text) {
    auto base = trim_white_space(text);
    // Every trailing slash goes, so the "/api/..." join in bundle_feed_url gives exactly one '/';
    // a base ending in "//" loses both.
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    // substr clamps at the end, so a text shorter than the scheme simply fails the comparison
    // instead of throwing.
    if (base.substr(0, 8) != "https://" && base.substr(0, 7) != "http://")
        return fail(
            fmt::format("update feed base URL must start with https:// or http://: {}", text));
    if (base.find_first_of("?#") != std::string_view::npos)
        return fail(
            fmt::format("update feed base URL must not carry a query or fragment: {}", text));
    return std::string(base);
}

Result<std::string> bundle_feed_url(std::string_view base, const std::string& fingerprint,
                                    const std::optional<std::string>& running) {
    auto clean = check_feed_base_url(base);
    if (!clean) return clean;
    if (clean->substr(0, 8) != "https://")
        return fail(fmt::format("the feed {} is not https", *clean));
    auto url = fmt::format("{}/api/desktop/bundle/{}/{}", *clean, "linux", fingerprint);
    // The running id is added only when given; bundle_check passes nullopt while the built-in
    // bundle runs.
    if (running) url += "?running=" + *running;
    return url;
}

Result<Offer> parse_offer(std::string_view text) {
    namespace jr = jsonread;
    auto parsed = jr::parse_strict(text);
    if (!parsed) return std::move(parsed).take_error();
    // notes is later read with optional(), while every other key is read with required().
    auto rec = jr::Record::read(*parsed, "Offer",
                                {{"id", true},
                                 {"fingerprint", true},
                                 {"built", true},
                                 {"notes", false},
                                 {"url", true},
                                 {"size", true},
                                 {"signature", true}});
    if (!rec) return std::move(rec).take_error();
    Offer o;
    // Both helpers turn a read failure into an early return through CORVANE_TRY_VOID, so the first
    // bad field ends the parse.
    auto text_field = [&](const char* key, std::string& out) -> Result<void> {
        auto v = rec->required<std::string>(key, jr::as_string);
        if (!v) return std::move(v).take_error();
        out = std::move(*v);
        return ok();
    };
    auto number_field = [&](const char* key, uint64_t& out) -> Result<void> {
        auto v = rec->required<uint64_t>(key, jr::as_u64);
        if (!v) return std::move(v).take_error();
        out = *v;
        return ok();
    };
    CORVANE_TRY_VOID(text_field("id", o.id));
    CORVANE_TRY_VOID(text_field("fingerprint", o.fingerprint));
    CORVANE_TRY_VOID(number_field("built", o.built));
    auto notes = rec->optional<std::string>("notes", jr::as_string);
    if (!notes) return std::move(notes).take_error();
    o.notes = std::move(*notes);
    CORVANE_TRY_VOID(text_field("url", o.url));
    CORVANE_TRY_VOID(number_field("size", o.size));
    CORVANE_TRY_VOID(text_field("signature", o.signature));
    return o;
}

Result<std::optional<Offer>> fetch_bundle_offer(
    const FeedClientOptions& options, long seconds, const std::string& url,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
    HttpRequest request;
    request.url = url;
    request.headers = {"Accept: application/json"};
    request.timeout_seconds = seconds;
    request.deadline = deadline;
    request.stop = std::move(stop);
    auto got = FeedClient(options).get_text(request, kOfferLimit);
    if (auto* e = std::get_if<HttpError>(&got)) return fail(describe_http_error(*e, seconds));
    auto& answer = std::get<FeedClient::Answer>(got);
    // 204 means the feed offers nothing. That is a success with an empty optional, which
    // bundle_check treats like an offer no newer than the built-in one.
    if (answer.status == 204) return std::optional<Offer>{};
    if (answer.status < 200 || answer.status > 299)
        return fail(fmt::format("HTTP {}", answer.status));
    auto offer = parse_offer(answer.body);
    if (!offer) return fail("its answer does not parse: " + offer.error());
    // A built time of 0 is refused, along with ids that fail is_bundle_id.
    if (!is_bundle_id(offer->id) || !is_bundle_id(offer->fingerprint) || offer->built == 0)
        return fail("its answer is not a bundle");
    return std::optional<Offer>{std::move(offer).value()};
}

Result<ojson> bundle_check(BundleManager& m, std::string_view base_url) {
    if (!m.enabled()) return fail(std::string(kNoUpdaterKey));
    auto running = running_bundle_info(m);
    auto url =
        bundle_feed_url(base_url, m.fingerprint, running.built_in ? std::nullopt : running.id);
    if (!url) return std::move(url).take_error();
    // The trimmed base is kept for messages and as kept_feed.
    const std::string base(trim_white_space(base_url));
    auto answer =
        fetch_bundle_offer(m.http, m.times.check, *url, std::nullopt, m.stopping.get_token());
    if (!answer)
        return fail(fmt::format("bundle check against {} failed: {}", base, answer.error()));
    const auto& offer = *answer;

    // state_lock is held from here to the end, and offer_lock is taken inside it, in the order the
    // manager requires.
    std::lock_guard lock(m.state_lock);
    auto s = load_bundle_state(m);
    // Snapshot of waiting, so state is saved and pruned only when the decision below changes it.
    const auto before = s.waiting;
    auto builtin = m.served->builtin_info();
    bool download = false;
    auto drop_waiting = [&] {
        bool had = s.waiting.has_value();
        s.waiting.reset();
        if (had)
            bundle_note(m, "dropped the bundle that was waiting: the feed no longer offers it");
    };
    // The first branch that matches wins. For example, with the built-in built at 100, an offer
    // built at 100 counts as nothing newer; if a downloaded bundle is current, the built-in one is
    // set to wait so the next reload goes back to it.
    if (!offer || offer->id == builtin.id || offer->built <= builtin.built) {
        if (s.current) {
            s.waiting = Waiting::builtin();
            if (s.waiting != before)
                bundle_note(m,
                            "the feed offers no bundle newer than the one built into this version: "
                            "going back to it at the next reload or start");
        } else {
            // With no current record the built-in bundle already serves, so nothing should wait.
            drop_waiting();
        }
    } else if (offer->fingerprint != m.fingerprint) {
        bundle_note(m, fmt::format("not taking the offered bundle: bundle {} is for another host",
                                   short_id(offer->id)));
    } else if (std::find(s.failed.begin(), s.failed.end(), offer->id) != s.failed.end()) {
        bundle_note(
            m, fmt::format("not taking the offered bundle: bundle {} was loaded here before and "
                           "did not start",
                           short_id(offer->id)));
    } else if (has_id(s.current, offer->id)) {
        // The offer is what already runs, so nothing waits.
        drop_waiting();
    } else if (s.waiting && !s.waiting->built_in && s.waiting->record.id == offer->id) {
        // Already waiting: nothing changes.
    } else if (has_id(s.previous, offer->id)) {
        // A bundle still on disk as previous is reused without a download.
        s.waiting = Waiting::bundle(*s.previous);
        bundle_note(
            m, fmt::format("bundle {} is on disk from before and is what the feed offers again: "
                           "it loads at the next reload or start",
                           short_id(offer->id)));
    } else {
        // This is the only branch that arms a download; waiting changes only after bundle_download
        // stores it.
        download = true;
    }
    if (s.waiting != before) {
        save_bundle_state(m, s);
        prune_bundle_files(m, s);
    }
    {
        std::lock_guard offer_lock(m.offer_lock);
        // Any outcome but a download clears kept_offer, so a later bundle_download cannot act on
        // an offer this check turned down.
        m.kept_offer = download ? offer : std::nullopt;
        m.kept_feed = base;
    }
    return build_bundle_status(m, s, download);
}

}  // namespace corvane
