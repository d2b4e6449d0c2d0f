/*
 * Decides which stored bundle the window is served from and keeps that choice recoverable. Every
 * change loads state under state_lock, edits it with take_waiting_bundle, abandon_current_bundle
 * and load_current_bundle, then saves and prunes. take_waiting_bundle promotes the waiting bundle
 * to current, and a confirmed current becomes previous. load_current_bundle checks the stored
 * archive and falls back through previous to the built-in bundle. choose_bundle_at_start and
 * bundle_apply both run this path; an unconfirmed bundle counts its loads and is watched by a
 * BundleWatch on the host timer until bundle_confirm marks it running or its silence gets it
 * abandoned.
 */
#include "update/bundle_select.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/files.hpp"
#include "update/bundle_archive.hpp"
#include "update/bundle_feed.hpp"
#include "update/journal.hpp"

namespace corvane {

namespace {

using ojson = nlohmann::ordered_json;
// At most this many ids stay in the failed list; the oldest are dropped first.
constexpr size_t kFailedKept = 8;

// Saving comes before pruning, so the files kept are the ones the saved state names.
void save_and_prune(BundleManager& m, const BundleState& s) {
    save_bundle_state(m, s);
    prune_bundle_files(m, s);
}

// Why a stored bundle cannot be served, or nothing with the bundle loaded.
Result<std::shared_ptr<const ArchiveBundle>> check_stored(BundleManager& m, const BundleRecord& c) {
    // The id is checked before it is used to build an archive path.
    if (!is_bundle_id(c.id)) return fail("not a bundle id: " + c.id);
    auto bytes = read_whole_file(bundle_archive_path(m.bundles_folder, c.id));
    if (!bytes) return fail("its archive could not be read: " + bytes.error());
    // The size is compared with the recorded download before the costlier signature check.
    if (bytes->size() != c.size)
        return fail(fmt::format("its archive is {} bytes, not the {} that were downloaded",
                                bytes->size(), c.size));
    auto loaded =
        check_bundle_archive(Bytes(bytes->begin(), bytes->end()), c.signature, m.public_key);
    if (!loaded) return loaded;
    const auto& manifest = (*loaded)->manifest();
    // The checks below run on the signed manifest, not on the record, so an altered state file
    // cannot pass another archive off as this bundle.
    if (manifest.id != c.id) return fail("its archive is bundle " + short_id(manifest.id));
    if (manifest.fingerprint != m.fingerprint) return fail("it was built for another host");
    auto builtin = m.served->builtin_info();
    // The same rule as stale_bundle_reason and bundle_check: a bundle must be strictly newer than
    // the built-in one and not the built-in one itself.
    if (manifest.id == builtin.id || manifest.built <= builtin.built)
        return fail("the bundle built into this version is the same or newer");
    return loaded;
}

// Tests only the record, without reading the archive; used at start to drop records a new version
// makes pointless.
std::optional<std::string> stale_bundle_reason(BundleManager& m, const BundleRecord& r,
                                               const BuiltinBundleInfo& builtin) {
    if (r.fingerprint != m.fingerprint) return "it was built for another host";
    if (r.id == builtin.id || r.built <= builtin.built)
        return "the bundle built into this version is the same or newer";
    return std::nullopt;
}

// The waiting bundle at start: is it still what the feed offers?
void ask_feed_about_waiting(BundleManager& m, BundleState& s) {
    // Copied, because the branches below reset or move s.waiting.
    const BundleRecord w = s.waiting->record;
    auto url = bundle_feed_url(w.feed, m.fingerprint, std::nullopt);
    // Placeholder; each branch below overwrites it.
    Result<std::optional<Offer>> answer = fail("");
    if (!m.enabled()) {
        answer = fail(std::string(kNoUpdaterKey));
    } else if (!url) {
        answer = std::move(url).take_error();
    } else {
        // Both a per-request timeout (start) and an overall deadline (start_deadline), so an
        // unreachable feed holds up start only briefly.
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(m.times.start_deadline);
        answer = fetch_bundle_offer(m.http, m.times.start, *url, deadline);
    }
    // When the feed cannot be asked, the waiting bundle is still taken, so an offline start keeps
    // the last check's decision.
    if (!answer) {
        bundle_note(
            m, fmt::format("the feed could not be asked whether it still offers bundle {} ({}); "
                           "going by the last check",
                           short_id(w.id), answer.error()));
        take_waiting_bundle(s);
    } else if (!*answer) {
        bundle_note(m, fmt::format("not loading bundle {} at start, and removed it: {}",
                                   short_id(w.id), "the feed no longer offers it"));
        s.waiting.reset();
    } else if ((*answer)->id == w.id) {
        take_waiting_bundle(s);
    } else if ((*answer)->built > w.built) {
        bundle_note(
            m, fmt::format("the feed now offers bundle {}; {} is loaded first and that one follows",
                           short_id((*answer)->id), short_id(w.id)));
        take_waiting_bundle(s);
    } else {
        bundle_note(
            m, fmt::format("not loading bundle {} at start, and removed it: {}", short_id(w.id),
                           fmt::format("the feed now offers bundle {}, which is older: {} was "
                                       "withdrawn",
                                       short_id((*answer)->id), short_id(w.id))));
        s.waiting.reset();
    }
}

}  // namespace

void bundle_note(BundleManager& m, const std::string& text) {
    journal_note(m.update_folder, text);
}

void take_waiting_bundle(BundleState& s) {
    auto waiting = std::move(s.waiting);
    // Moving from an optional leaves it engaged, so the explicit reset is needed to empty waiting.
    s.waiting.reset();
    if (!waiting) return;
    // Waiting for the built-in bundle clears current and previous, so load_current_bundle serves
    // the built-in one.
    if (waiting->built_in) {
        s.current.reset();
        s.previous.reset();
        return;
    }
    // Only a confirmed current becomes previous. An unconfirmed one is discarded and the older
    // previous stays, so fallback never lands on a bundle that never started.
    if (s.current && s.current->confirmed) s.previous = std::move(s.current);
    s.current = std::move(waiting->record);
    // A new current starts the handshake again: no loads counted, not confirmed.
    s.current->tries = 0;
    s.current->confirmed = false;
}

void abandon_current_bundle(BundleState& s) {
    if (s.current) {
        // Erase then push moves the id to the end with no duplicates. With 9 entries, the first is
        // erased and the newest 8 are kept.
        std::erase(s.failed, s.current->id);
        s.failed.push_back(s.current->id);
        if (s.failed.size() > kFailedKept)
            s.failed.erase(s.failed.begin(), s.failed.end() - kFailedKept);
    }
    // previous is not checked here; load_current_bundle checks it before serving.
    s.current = std::move(s.previous);
    s.previous.reset();
}

void load_current_bundle(BundleManager& m, BundleState& s) {
    while (s.current) {
        auto& c = *s.current;
        // Each start or apply of an unconfirmed bundle raises tries, so the first load makes it 1
        // and the second 2. The third attempt finds 2 and abandons it.
        if (!c.confirmed && c.tries >= 2) {
            bundle_note(
                m, fmt::format(
                       "bundle {} was loaded {} times and never said it was running: abandoned",
                       short_id(c.id), c.tries));
            abandon_current_bundle(s);
            continue;
        }
        auto loaded = check_stored(m, c);
        if (!loaded) {
            bundle_note(m,
                        fmt::format("not loading bundle {}: {}", short_id(c.id), loaded.error()));
            // A bundle that fails its checks falls back like an abandoned one, but its id is not
            // added to failed.
            s.current = std::move(s.previous);
            s.previous.reset();
            continue;
        }
        if (!c.confirmed) ++c.tries;
        m.served->set_served_bundle(std::move(loaded).value());
        return;
    }
    // Once the loop runs out of records, nullptr makes the built-in bundle serve.
    m.served->set_served_bundle(nullptr);
}

RunningBundle running_bundle_info(BundleManager& m) {
    if (auto served = m.served->served_bundle()) return {served->id(), served->built(), false};
    auto builtin = m.served->builtin_info();
    std::optional<std::string> id;
    // An empty built-in id is reported as null, not as "".
    if (!builtin.id.empty()) id = builtin.id;
    return {id, builtin.built, true};
}

ojson build_bundle_status(BundleManager& m, const BundleState& s, bool download) {
    auto running = running_bundle_info(m);
    ojson out = ojson::object();
    out["enabled"] = m.enabled();
    out["fingerprint"] = m.fingerprint;
    ojson r = ojson::object();
    r["id"] = running.id ? ojson(*running.id) : ojson(nullptr);
    r["built"] = running.built;
    r["builtIn"] = running.built_in;
    out["running"] = std::move(r);
    if (!s.waiting) {
        out["waiting"] = nullptr;
    } else {
        ojson w = ojson::object();
        const auto& rec = s.waiting->record;
        // A waiting built-in bundle is reported with null id and notes, which tells the page it is
        // a return to the built-in one.
        w["id"] = s.waiting->built_in ? ojson(nullptr) : ojson(rec.id);
        w["notes"] = !s.waiting->built_in && rec.notes ? ojson(*rec.notes) : ojson(nullptr);
        out["waiting"] = std::move(w);
    }
    out["download"] = download;
    return out;
}

std::optional<std::string> choose_bundle_at_start(BundleManager& m) {
    {
        std::lock_guard lock(m.state_lock);
        auto s = load_bundle_state(m);
        auto builtin = m.served->builtin_info();
        std::vector<std::string> notes;
        auto drop_stale = [&](std::optional<BundleRecord>& slot, const char* name) {
            if (!slot) return;
            if (auto why = stale_bundle_reason(m, *slot, builtin)) {
                notes.push_back(
                    fmt::format("removed the {} bundle {}: {}", name, short_id(slot->id), *why));
                slot.reset();
            }
        };
        drop_stale(s.current, "running");
        drop_stale(s.previous, "previous");
        // The waiting record is copied into an optional so drop_stale can clear it, and the
        // Waiting itself is reset if it was.
        if (s.waiting && !s.waiting->built_in) {
            std::optional<BundleRecord> w = s.waiting->record;
            drop_stale(w, "waiting");
            if (!w) s.waiting.reset();
        }
        for (const auto& n : notes)
            bundle_note(m, n);
        if (s.waiting && s.waiting->built_in) {
            bundle_note(m,
                        "back to the bundle built into this version: the feed offers none newer");
            take_waiting_bundle(s);
        } else if (s.waiting) {
            ask_feed_about_waiting(m, s);
        }
        // Taken before loading, so a fallback to the built-in bundle can be told apart from one
        // that was never away.
        bool had_current = s.current.has_value();
        load_current_bundle(m, s);
        auto served = m.served->served_bundle();
        if (!served && had_current) bundle_note(m, "started on the bundle built into this version");
        if (served && s.current && !s.current->confirmed)
            bundle_note(m, fmt::format("started on bundle {}; waiting for it to say it is running",
                                       short_id(served->id())));
        save_and_prune(m, s);
    }
    // After the lock is released, the saved state is read back, and an id is returned only for an
    // unconfirmed served bundle, which the caller watches.
    auto served = m.served->served_bundle();
    if (!served) return std::nullopt;
    auto s = read_bundle_state(m.bundles_folder);
    if (s && s->current && s->current->id == served->id() && !s->current->confirmed)
        return served->id();
    return std::nullopt;
}

ojson bundle_status(BundleManager& m) {
    auto s = read_bundle_state(m.bundles_folder);
    return build_bundle_status(m, s ? *s : BundleState{}, false);
}

void bundle_apply(const std::shared_ptr<BundleManager>& manager, const std::string& by,
                  BundleHost& host) {
    auto& m = *manager;
    std::string reason = by == "operator" ? "chosen in About"
                                          : "on its own: the window is closed, no radio is "
                                            "connected and nothing is going out";
    std::optional<std::string> watch;
    {
        std::unique_lock lock(m.state_lock);
        auto s = load_bundle_state(m);
        if (!s.waiting) {
            // The lock is released before the journal note and the host reload, so the reload
            // never runs under state_lock.
            lock.unlock();
            bundle_note(
                m,
                "reloading the window as asked, onto what it was already running: no bundle "
                "is waiting");
            host.reload_main_window();
            return;
        }
        if (s.waiting->built_in)
            bundle_note(m,
                        "reloading the window onto the bundle built into this version, " + reason);
        else
            bundle_note(m, fmt::format("reloading the window onto bundle {}, {}",
                                       short_id(s.waiting->record.id), reason));
        take_waiting_bundle(s);
        load_current_bundle(m, s);
        save_and_prune(m, s);
        auto served = m.served->served_bundle();
        // The id is chosen under the lock, but the watch starts after it is released.
        if (served && s.current && !s.current->confirmed) watch = served->id();
    }
    // start() runs inside spawn_bundle_watch and marks the bundle alive before the reload, so its
    // silence is measured from this switch.
    if (watch) spawn_bundle_watch(manager, host, *watch);
    host.reload_main_window();
}

void bundle_confirm(BundleManager& m) {
    std::lock_guard lock(m.state_lock);
    auto served = m.served->served_bundle();
    if (!served) return;
    auto s = load_bundle_state(m);
    // Only the served, current, unconfirmed bundle is confirmed; a repeat confirm or a stale one
    // changes nothing.
    if (s.current && s.current->id == served->id() && !s.current->confirmed) {
        s.current->confirmed = true;
        s.current->tries = 0;
        bundle_note(m, fmt::format("bundle {} is running", short_id(s.current->id)));
        save_and_prune(m, s);
    }
}

std::chrono::steady_clock::duration BundleWatch::remaining() const {
    auto since = manager_->now() - manager_->last_alive();
    // A clock reading earlier than the last sign of life counts as no time passed. With a silence
    // of 45 s and the last sign 30 s ago, 15 s remain.
    if (since < std::chrono::steady_clock::duration::zero()) since = {};
    const auto silence = manager_->times.silence;
    if (since >= silence) return std::chrono::steady_clock::duration::zero();
    return silence - since;
}

std::chrono::steady_clock::duration BundleWatch::start() {
    manager_->mark_alive();
    return remaining();
}

// Under the state lock: the bundle is still served, current and unconfirmed.
bool BundleWatch::still_watched() {
    auto served = manager_->served->served_bundle();
    if (!served || served->id() != id_) return false;
    auto s = read_bundle_state(manager_->bundles_folder);
    return s && s->current && s->current->id == id_ && !s->current->confirmed;
}

std::optional<std::chrono::steady_clock::duration> BundleWatch::wake() {
    auto& m = *manager_;
    {
        std::lock_guard lock(m.state_lock);
        // The first check is under the lock, but the remaining time is computed after it is
        // released.
        if (!still_watched()) return std::nullopt;
    }
    auto left = remaining();
    if (left > std::chrono::steady_clock::duration::zero()) return left;
    {
        // Checked again under a fresh lock, because a confirm or a switch may have come between
        // the two sections.
        std::lock_guard lock(m.state_lock);
        auto served = m.served->served_bundle();
        if (!served || served->id() != id_) return std::nullopt;
        auto s = load_bundle_state(m);
        if (!s.current || s.current->id != id_ || s.current->confirmed) return std::nullopt;
        bundle_note(m, fmt::format("bundle {} gave no sign of life for {} s and never said it was "
                                   "running: abandoned, going back",
                                   short_id(id_), m.times.silence.count()));
        abandon_current_bundle(s);
        load_current_bundle(m, s);
        save_and_prune(m, s);
    }
    // The reload runs after the lock is released and ends the watch.
    reload_();
    return std::nullopt;
}

void spawn_bundle_watch(const std::shared_ptr<BundleManager>& manager, BundleHost& host,
                        const std::string& id) {
    auto watch = std::make_shared<BundleWatch>(manager, id, host.reload_main_window);
    auto after = host.after;
    // The step is owned only by the closure passed to the timer; the step itself holds a weak
    // reference, so it is freed once no wake is pending.
    auto step = std::make_shared<std::function<void()>>();
    // The step holds itself only through the pending timer, never in a cycle of its own.
    std::weak_ptr<std::function<void()>> weak = step;
    *step = [watch, after, weak] {
        auto next = watch->wake();
        auto self = weak.lock();
        // A next wake is scheduled only while wake() gives a duration and the step still exists.
        if (next && self) after(*next, [self] { (*self)(); });
    };
    after(watch->start(), [step] { (*step)(); });
}

}  // namespace corvane
