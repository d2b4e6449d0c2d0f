/*
 * Downloads the offered bundle, checks it, stores it and records it as the waiting bundle.
 * bundle_download copies the offer kept by the last check under offer_lock and sets downloading,
 * which RunningFlag clears on every return. It streams the body with a size cap and throttled
 * progress events, then verifies and stores the archive under a StoringMark. Finally, under
 * state_lock, it records the bundle as waiting, prunes old files and drops the kept offer.
 */
#include "update/bundle_download.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/thread_util.hpp"
#include "update/bundle_archive.hpp"
#include "update/bundle_feed.hpp"
#include "update/bundle_select.hpp"
#include "update/bundle_state.hpp"
#include "update/journal.hpp"

namespace corvane {

namespace {

using ojson = nlohmann::ordered_json;

// Marks the archive being stored until the record names it (or the
// download gives up), so that no prune in between deletes it.
class StoringMark {
  public:
    // One id can be marked at a time, and the destructor clears the mark whatever id it holds.
    StoringMark(BundleManager& m, const std::string& id) : m_(m) {
        std::lock_guard lock(m_.offer_lock);
        m_.storing = id;
    }
    ~StoringMark() {
        std::lock_guard lock(m_.offer_lock);
        m_.storing.reset();
    }
    StoringMark(const StoringMark&) = delete;
    StoringMark& operator=(const StoringMark&) = delete;

  private:
    BundleManager& m_;
};

// Clears the download-running flag on every way out.
class RunningFlag {
  public:
    explicit RunningFlag(BundleManager& m) : m_(m) {}
    ~RunningFlag() {
        std::lock_guard lock(m_.offer_lock);
        m_.downloading = false;
    }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;

  private:
    BundleManager& m_;
};

void emit_bundle_progress(EventSink& events, uint64_t received, uint64_t total) {
    ojson p = ojson::object();
    p["received"] = received;
    p["total"] = total;
    try {
        events.emit("bundle-progress", std::move(p));
    } catch (...) {
        // A lost progress event never fails the download.
        note_caught("a \"bundle-progress\" event was lost");
    }
}

}  // namespace

// Checks run in order: the signature and archive shape, then id and build stamp against the offer,
// then the fingerprint against this host, then that the bundle is newer than the built-in one.
// Only after all of these are the bytes stored.
Result<void> verify_downloaded_bundle(Bytes bytes, const Offer& offer, BundleManager& m) {
    auto loaded = check_bundle_archive(bytes, offer.signature, m.public_key);
    if (!loaded) return std::move(loaded).take_error();
    const auto& manifest = (*loaded)->manifest();
    if (manifest.id != offer.id)
        return fail(fmt::format("the feed named {} and the archive is {}", short_id(offer.id),
                                short_id(manifest.id)));
    if (manifest.built != offer.built)
        return fail("the feed and the archive disagree about when it was built");
    if (manifest.fingerprint != m.fingerprint) return fail("it was built for another host");
    auto builtin = m.served->builtin_info();
    // For example, if the built-in bundle was built at 500, an archive built at 500 or 400 is
    // refused even when its id differs.
    if (manifest.id == builtin.id || manifest.built <= builtin.built)
        return fail("the bundle built into this version is the same or newer");
    return store_bundle_archive(m.bundles_folder, manifest.id, bytes);
}

Result<ojson> bundle_download(BundleManager& m, EventSink& events) {
    if (!m.enabled()) return fail(std::string(kNoUpdaterKey));
    Offer offer;
    std::string feed;
    {
        std::lock_guard lock(m.offer_lock);
        // The flag is tested and set under one lock, so two concurrent calls cannot both start.
        if (m.downloading) return fail("a bundle download is already running");
        if (!m.kept_offer)
            return fail("no bundle to download: the last bundle_check found none, or none has run");
        offer = *m.kept_offer;
        feed = m.kept_feed;
        m.downloading = true;
    }
    // RunningFlag is created only after this call set the flag, so the early returns above never
    // clear another download's flag.
    RunningFlag running(m);
    const auto s_id = short_id(offer.id);
    if (offer.size > kMaxBundleBytes)
        return fail(fmt::format("bundle {} is {} bytes: too large", s_id, offer.size));

    Bytes bytes;
    // The size check above bounds this reservation by kMaxBundleBytes.
    bytes.reserve(static_cast<size_t>(offer.size));
    uint64_t total = offer.size;
    ProgressThrottle throttle;
    HttpRequest request;
    request.url = offer.url;
    request.timeout_seconds = m.times.download;
    request.stop = m.stopping.get_token();
    request.on_response = [&](long status,
                              std::optional<uint64_t> length) -> std::optional<std::string> {
        if (status < 200 || status > 299) return fmt::format("HTTP {}", status);
        // The server's length replaces the offered size only as the progress total; the cap in
        // on_body still applies.
        if (length) total = *length;
        return std::nullopt;
    };
    request.on_body = [&](std::string_view chunk) -> std::optional<std::string> {
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        // The body is refused as soon as it passes the cap, whatever length the server claimed.
        if (bytes.size() > kMaxBundleBytes) return "it is larger than a bundle may be";
        if (throttle.due(m.now())) emit_bundle_progress(events, bytes.size(), total);
        return std::nullopt;
    };
    auto got = FeedClient(m.http).get(request);
    if (auto* e = std::get_if<HttpError>(&got))
        return fail(fmt::format("bundle {} download failed: {}", s_id,
                                describe_http_error(*e, m.times.download)));
    // A last progress event is sent outside the throttle, so listeners see the full count.
    emit_bundle_progress(events, bytes.size(), total);

    // The size is taken before the bytes are moved into verification.
    const uint64_t received = bytes.size();
    StoringMark storing(m, offer.id);
    if (auto checked = verify_downloaded_bundle(std::move(bytes), offer, m); !checked) {
        auto text = fmt::format("bundle {} was downloaded and refused: {}", s_id, checked.error());
        journal_note(m.update_folder, text);
        return fail(text);
    }

    // state_lock is held through saving and pruning, and offer_lock is taken inside it; the
    // storing mark is still alive here, so pruning keeps the new archive.
    std::lock_guard lock(m.state_lock);
    auto s = load_bundle_state(m);
    s.waiting =
        Waiting::bundle(BundleRecord{offer.id, offer.fingerprint, offer.built, offer.signature,
                                     received, offer.notes, feed, false, 0});
    save_bundle_state(m, s);
    prune_bundle_files(m, s);
    {
        std::lock_guard offer_lock(m.offer_lock);
        // Clearing the kept offer means a further download needs a new bundle_check.
        m.kept_offer.reset();
    }
    journal_note(m.update_folder,
                 fmt::format("bundle {} downloaded and verified ({} bytes): it loads at the next "
                             "start, or sooner when the window is closed and nothing is connected",
                             s_id, received));
    return build_bundle_status(m, s, false);
}

}  // namespace corvane
