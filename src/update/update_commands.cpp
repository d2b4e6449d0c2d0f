/*
 * Implements the update commands (check, download, install) and the start-up decision about a held
 * installer. UpdateManager's state (last_check, kept, downloading, feed_base) is read and changed
 * only under m.lock, which is released around slow work: feed requests, downloads and file
 * verification. After such work the code locks again and checks that the offer is still the same.
 * A kept installer lives on disk in the folder as an installer file plus a manifest, or in memory
 * when it could not be written. decide_held_at_start is a pure decision that install_held_at_start
 * may call twice, the second time with the feed's answer.
 */
#include "update/update_commands.hpp"

#include "router.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "build_info.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "core/progress_throttle.hpp"
#include "core/restart.hpp"
#include "core/thread_util.hpp"
#include "core/utf8.hpp"
#include "update/journal.hpp"
#include "update/semver.hpp"
#include "update/signature.hpp"

namespace corvane {

namespace {

using ojson = nlohmann::ordered_json;

std::optional<HeldOffer> offer_of(const std::optional<UpdateRecord>& u) {
    if (!u) return std::nullopt;
    return HeldOffer{u->version, u->signature};
}

// Unlike same_held_offer, two absent records do not match here: false whenever either side is
// empty.
bool same_offer(const std::optional<UpdateRecord>& a, const std::optional<UpdateRecord>& b) {
    return a && b && same_held_offer(offer_of(a), offer_of(b));
}

// "date" is null unless the feed's raw answer is an object whose "pub_date" is a string.
ojson update_info(const UpdateRecord& u, bool held) {
    ojson out = ojson::object();
    out["version"] = u.version;
    out["notes"] = u.notes ? ojson(*u.notes) : ojson(nullptr);
    out["date"] = nullptr;
    if (u.raw.is_object()) {
        auto it = u.raw.find("pub_date");
        if (it != u.raw.end() && it->is_string()) out["date"] = it->get<std::string>();
    }
    out["currentVersion"] = u.current_version;
    out["held"] = held;
    return out;
}

using FilePtr = std::shared_ptr<const InstallerFile>;

// Copies `held-setup.exe` into a sealed private file and checks that copy
// against its record: what runs later is what was checked.
Result<FilePtr> verify_held_file(const std::filesystem::path& folder, const HeldManifest& m,
                                 std::string_view key) {
    // The size is compared before copying, but only when fstat succeeds; otherwise the m.size + 1
    // copy limit and the verification catch a mismatch.
    int fd = ::open((folder / kHeldInstallerFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("the installer could not be opened: " + os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != m.size) {
        ::close(fd);
        return fail(fmt::format("the installer is {} bytes, not the {} that were downloaded",
                                st.st_size, m.size));
    }
    // One byte more than the record names shows a file that grew meanwhile.
    auto file = InstallerFile::copy_of(fd, m.size + 1);
    ::close(fd);
    // Sealing comes before verification, and the verification reads the copy's own fd, not the
    // file in the folder.
    if (!file) return fail("the installer could not be read: " + file.error());
    if (auto sealed = (*file)->seal(); !sealed)
        return fail("the installer could not be read: " + sealed.error());
    CORVANE_TRY_VOID(verify_held_installer((*file)->fd(), m.size, m.signature, m.version, key));
    return FilePtr(std::move(file).value());
}

// `dropped` is set when a disk copy was removed, and `file` when one was verified; both are empty
// when there was nothing to do.
struct DiskComparison {
    std::optional<std::pair<std::string, std::string>> dropped;  // version, reason
    FilePtr file;
};

DiskComparison compare_held_on_disk(const std::filesystem::path& folder, std::string_view key,
                                    const std::optional<HeldOffer>& offer, bool kept) {
    auto held = read_held_manifest(folder);
    // An unreadable record makes the files worthless: they are removed and reported with no
    // version.
    if (!held) {
        remove_held_files(folder);
        return {std::pair{std::string("of unknown version"),
                          fmt::format("its record could not be read ({})", held.error())},
                nullptr};
    }
    // No record: any stray installer file is removed, with nothing reported.
    if (!*held) {
        remove_held_files(folder);
        return {};
    }
    const auto& m = **held;
    // An absent offer also mismatches here, which yields the "no longer offers it" reason.
    if (!same_held_offer(HeldOffer{m.version, m.signature}, offer)) {
        remove_held_files(folder);
        return {std::pair{m.version, offer_change_reason(offer ? std::optional(offer->version)
                                                               : std::nullopt)},
                nullptr};
    }
    // The manager already holds this very offer, so the large file is not verified again.
    if (kept) return {};
    auto bytes = verify_held_file(folder, m, key);
    if (!bytes) {
        remove_held_files(folder);
        return {std::pair{m.version, bytes.error()}, nullptr};
    }
    return {std::nullopt, std::move(bytes).value()};
}

void emit_update_progress(EventSink& events, uint64_t received, uint64_t total) {
    ojson p = ojson::object();
    p["received"] = received;
    p["total"] = total;
    // Progress is best effort: an exception from emit is noted and swallowed.
    try {
        events.emit("update-progress", std::move(p));
    } catch (...) {
        // A lost progress event never fails the download.
        note_caught("an \"update-progress\" event was lost");
    }
}

Result<void> recheck_offer(UpdateManager& m, const UpdateRecord& u) {
    // An update_check that ran during the download may have replaced last_check; the download
    // counts only if the offer still matches byte for byte.
    std::lock_guard lock(m.lock);
    if (m.last_check && same_offer(m.last_check, u)) return ok();
    return fail(fmt::format("update {} is no longer offered: a check during the download found {}",
                            u.version, m.last_check ? m.last_check->version : "nothing newer"));
}

// Keeps the installer on disk in the order the held files rely on.
std::optional<std::string> keep_held_installer(const std::filesystem::path& folder,
                                               const UpdateRecord& u, const std::string& feed,
                                               const InstallerFile& file) {
    // This timestamp is taken before any file is written.
    const uint64_t held_at = now_millis();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return os_error_text(ec.value());
    // The record is removed before the installer is rewritten and is written again last. An
    // interrupted write therefore leaves no record, and compare_held_on_disk removes files that
    // have no record.
    if (::unlink((folder / kHeldRecordFile).c_str()) != 0 && errno != ENOENT)
        return os_error_text(errno);
    if (auto w = file.write_to(folder / kHeldInstallerFile, 0644); !w) return w.error();
    if (auto w = write_held_manifest(
            folder, {u.version, u.signature, file.size(), held_at, feed, std::nullopt});
        !w)
        return w.error();
    // nullopt means both files were written; any other value is the failure text.
    return std::nullopt;
}

// Clears the download flag on every way out.
struct DownloadingFlag {
    UpdateManager& m;
    // Built right after `downloading` is set, so every later return clears it, including a failure
    // return.
    ~DownloadingFlag() {
        std::lock_guard lock(m.lock);
        m.downloading = false;
    }
};

std::string_view hand_over_words(HandOverBy by) {
    switch (by) {
        case HandOverBy::Start:
            return "at start";
        case HandOverBy::Restart:
            return "by Restart in About";
        case HandOverBy::Quit:
            return "by tray Quit";
        case HandOverBy::None:
            break;
    }
    // HandOverBy::None gives an empty text.
    return "";
}

std::optional<std::string> start_arguments_for(const InstallerPlatform& p,
                                               std::vector<std::string>& args) {
    auto settings = p.settings();
    if (!settings) return settings.error();
    args = installer_arguments(settings->install_mode, p.autostart);
    return std::nullopt;
}

using FeedKind = HeldFeedAnswer::Kind;

HeldFeedAnswer fetch_held_offer(const FeedClientOptions& http, const std::string& url, long seconds,
                                std::chrono::steady_clock::time_point deadline) {
    HttpRequest request;
    request.url = url;
    request.headers = {"Accept: application/json"};
    request.timeout_seconds = seconds;
    request.deadline = deadline;
    // The answer body is capped at 1 MiB.
    auto got = FeedClient(http).get_text(request, 1 << 20);
    if (auto* e = std::get_if<HttpError>(&got))
        return {FeedKind::Failed, {}, describe_http_error(*e, seconds)};
    auto& answer = std::get<FeedClient::Answer>(got);
    // 204 means the feed offers nothing, not a failure.
    if (answer.status == 204) return {FeedKind::None, {}, {}};
    if (answer.status < 200 || answer.status > 299)
        return {FeedKind::Failed, {}, fmt::format("HTTP {}", answer.status)};
    auto parsed = jsonread::parse_strict(answer.body);
    if (!parsed) return {FeedKind::Failed, {}, "its answer is not JSON: " + parsed.error()};
    const auto& v = *parsed;
    // Both fields must be present and strings; anything else counts as a failed ask, not as "no
    // offer".
    if (!v.is_object() || !v.contains("version") || !v.contains("signature") ||
        !v["version"].is_string() || !v["signature"].is_string())
        return {FeedKind::Failed, {}, "its answer names no version and signature"};
    return {
        FeedKind::Offer, {v["version"].get<std::string>(), v["signature"].get<std::string>()}, {}};
}

// The feed question at start, when the record names a feed that may be asked.
HeldFeedAnswer ask_held_feed(const InstallerPlatform& p, const std::optional<std::string>& feed) {
    if (!feed) return {FeedKind::Failed, {}, "its record names no feed"};
    auto endpoint = update_feed_endpoint(*feed);
    if (!endpoint) return {FeedKind::Failed, {}, endpoint.error()};
    // Only https feeds are asked at start.
    if (endpoint->substr(0, 8) != "https://")
        return {FeedKind::Failed, {}, fmt::format("the feed {} is not https", *feed)};
    auto url = fill_update_endpoint(*endpoint, p.running_version, p.kind);
    // The loop's deadline bounds the wait of the thread that starts the program.
    const auto seconds = p.start_feed_timeout;
    // The same number of seconds serves as both the per-request timeout and the overall deadline.
    return fetch_held_offer(p.http, url, seconds,
                            std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

}  // namespace

InstallerPlatform running_installer_platform() {
    InstallerPlatform p;
    p.http.user_agent = kUserAgent;
    p.running_version = kVersion;
    p.kind = running_installer_kind();
    if (auto a = running_appimage()) p.appimage = *a;
    // Any "--autostart" launch argument sets the flag.
    for (const auto& a : launch_arguments())
        if (a == "--autostart") p.autostart = true;
    // The lambda captures kind and appimage by value, so it does not depend on `p` staying alive.
    p.start = [kind = p.kind, appimage = p.appimage](const InstallerFile& file,
                                                     const std::vector<std::string>& args) {
        return start_installer(file, args, kind, appimage);
    };
    // Replacement in place exists only for an AppImage whose path is known; elsewhere `replace`
    // stays empty and a restart starts the installer.
    if (p.kind == "appimage" && !p.appimage.empty())
        p.replace = [appimage = p.appimage](const InstallerFile& file) -> Result<void> {
            CORVANE_TRY_VOID(replace_appimage(file, appimage));
            // The restart then runs the replaced AppImage.
            restart::set_program(appimage.string());
            return ok();
        };
    return p;
}

Result<ojson> update_check(UpdateManager& m, std::string_view base_url) {
    const auto& p = m.platform;
    // Settings that cannot check an installer make asking the feed pointless.
    auto settings = p.settings();
    if (!settings) return std::move(settings).take_error();
    auto endpoint = update_feed_endpoint(base_url);
    if (!endpoint) return std::move(endpoint).take_error();
    const std::string base(trim_white_space(base_url));
    auto url = fill_update_endpoint(*endpoint, p.running_version, p.kind);
    // The stopping token lets shutdown cut the check short.
    auto checked =
        check_for_update(p.http, url, p.running_version, p.check_timeout, m.stopping.get_token());
    if (!checked)
        return fail(fmt::format("update check against {} failed: {}", base, checked.error()));
    auto u = std::move(checked).value();

    std::optional<std::string> dropped_kept;
    bool kept = false;
    {
        std::lock_guard lock(m.lock);
        // The kept download goes when the new answer offers something else, nothing included,
        // because same_offer fails for an absent offer.
        if (m.kept && !same_offer(m.kept->update, u)) {
            dropped_kept = m.kept->update.version;
            m.kept.reset();
        }
        m.last_check = u;
        m.feed_base = base;
        kept = m.kept.has_value();
    }
    // This runs outside the lock: it reads, and may verify, a large file.
    auto disk = compare_held_on_disk(m.folder, settings->public_key, offer_of(u), kept);
    // When both apply, only the disk reason is noted, so one drop is journalled once.
    if (disk.dropped)
        journal_note(m.folder, fmt::format("dropped the held update {}: {}", disk.dropped->first,
                                           disk.dropped->second));
    else if (dropped_kept)
        journal_note(m.folder, fmt::format("dropped the held update {}: {}", *dropped_kept,
                                           offer_change_reason(u ? std::optional(u->version)
                                                                 : std::nullopt)));

    std::lock_guard lock(m.lock);
    // last_check is compared again because another check may have replaced it while the lock was
    // free.
    if (disk.file && u && same_offer(m.last_check, u)) {
        journal_note(m.folder, fmt::format("{} was downloaded before this start and is still what "
                                           "the feed offers: picked up from disk, nothing "
                                           "downloaded again",
                                           u->version));
        // Checked on disk: the copy there is what a run reads back.
        m.kept = KeptDownload{*u, nullptr};
    }
    // The answer is null when nothing newer is offered.
    if (!u) return ojson(nullptr);
    return update_info(*u, m.kept && same_offer(m.kept->update, u));
}

ojson update_held(UpdateManager& m) {
    std::lock_guard lock(m.lock);
    if (!m.kept) return nullptr;
    return update_info(m.kept->update, true);
}

Result<ojson> update_download(UpdateManager& m, EventSink& events) {
    auto settings = m.platform.settings();
    if (!settings) return std::move(settings).take_error();
    UpdateRecord u;
    std::string feed;
    {
        std::lock_guard lock(m.lock);
        // A second download is refused, not queued.
        if (m.downloading) return fail("an update download is already running");
        if (!m.last_check)
            return fail("no update to download: the last update_check found none, or none has run");
        u = *m.last_check;
        // The offer is already kept, so there is nothing to download.
        if (m.kept && same_offer(m.kept->update, u)) return ojson(nullptr);
        feed = m.feed_base.value_or("");
        m.downloading = true;
    }
    DownloadingFlag flag{m};

    uint64_t received = 0, total = 0;
    ProgressThrottle throttle;
    auto file = download_update(
        m.platform.http, u, settings->public_key, m.platform.download_timeout,
        [&](size_t length, std::optional<uint64_t> announced) {
            received += length;
            total = announced.value_or(0);
            if (throttle.due(ProgressThrottle::Clock::now()))
                emit_update_progress(events, received, total);
        },
        m.stopping.get_token());
    // A final event is sent whatever the outcome, so listeners see the last count even when the
    // throttle skipped it.
    emit_update_progress(events, received, total);
    if (!file) return fail(fmt::format("update {} download failed: {}", u.version, file.error()));
    // The offer is rechecked before anything is written to disk.
    CORVANE_TRY_VOID(recheck_offer(m, u));

    // A failure to write to disk does not fail the download: the installer is then held in memory
    // only.
    auto keep_error = keep_held_installer(m.folder, u, feed, **file);
    // It is checked again after writing, since a check may have run meanwhile; files for an offer
    // that changed are removed.
    if (auto again = recheck_offer(m, u); !again) {
        remove_held_files(m.folder);
        return std::move(again).take_error();
    }
    if (!keep_error)
        journal_note(m.folder, fmt::format("{} downloaded and verified ({} bytes), and kept on "
                                           "disk: it is installed at the next start, on Restart "
                                           "in About or on tray Quit",
                                           u.version, (*file)->size()));
    else
        journal_note(m.folder,
                     fmt::format("{} downloaded and verified, but could not be kept on disk ({}): "
                                 "it is held in memory only, for Restart in About or tray Quit, "
                                 "and is lost at a shutdown",
                                 u.version, *keep_error));
    std::lock_guard lock(m.lock);
    // Once the copy on disk is written and checked, the memory file (as
    // large as the installer) goes; a run reads the disk copy back.
    m.kept = KeptDownload{std::move(u), keep_error ? FilePtr(std::move(file).value()) : nullptr};
    return ojson(nullptr);
}

namespace {

// The kept installer's bytes for a run: its memory file when it could not be
// kept on disk, otherwise the copy on disk, read back into a sealed file and
// checked again. Outside the manager's lock: that takes a while for a large one.
// `disk_failed` tells a copy on disk that no longer holds from a failure of
// this program's own settings.
Result<FilePtr> kept_installer_bytes(const UpdateManager& m, const KeptDownload& kept,
                                     bool& disk_failed) {
    // `disk_failed` stays false for the memory path and for a settings failure, and becomes true
    // only once the disk is involved.
    disk_failed = false;
    if (kept.file) return kept.file;
    auto settings = m.platform.settings();
    if (!settings) return std::move(settings).take_error();
    disk_failed = true;
    auto held = read_held_manifest(m.folder);
    if (!held) return fail(fmt::format("its record could not be read ({})", held.error()));
    // A missing record, or one that names another version or signature than the kept offer, means
    // the disk copy is gone.
    if (!*held ||
        !same_held_offer(HeldOffer{(*held)->version, (*held)->signature}, offer_of(kept.update)))
        return fail("the installer kept on disk is gone");
    return verify_held_file(m.folder, **held, settings->public_key);
}

// Runs the kept installer, read as above, unless another download or check
// replaced or dropped it meanwhile.
Result<void> run_kept(UpdateManager& m, HandOverBy by) {
    std::optional<KeptDownload> kept;
    {
        std::lock_guard lock(m.lock);
        if (!m.kept) return fail("no update has been downloaded: run update_download first");
        // The kept download is copied so reading and verifying happen without the lock.
        kept = *m.kept;
    }
    bool disk_failed = false;
    auto bytes = kept_installer_bytes(m, *kept, disk_failed);
    std::lock_guard lock(m.lock);
    // A check or download that replaced or dropped `kept` meanwhile wins, and this run is refused.
    if (!m.kept || !same_offer(m.kept->update, kept->update))
        return fail("no update has been downloaded: run update_download first");
    if (!bytes) {
        auto text =
            fmt::format("failed to install update {}: {}", kept->update.version, bytes.error());
        journal_note(m.folder, text);
        // A copy on disk that no longer holds is held no more, as a check would drop it.
        if (disk_failed) {
            m.kept.reset();
            remove_held_files(m.folder);
        }
        return fail(text);
    }
    // The installer is started while m.lock is still held, so no check or download changes `kept`
    // during the hand-over.
    return run_held_installer(m, KeptDownload{kept->update, std::move(bytes).value()}, by);
}

}  // namespace

Result<void> run_held_installer(UpdateManager& m, const KeptDownload& kept, HandOverBy by) {
    const auto& v = kept.update.version;
    // The hand-over is recorded before the start; failing to record it is only noted.
    if (auto r = record_hand_over(m.folder, v, by, now_millis()); !r)
        journal_note(m.folder, fmt::format("could not record that the installer for {} is being "
                                           "run: {}",
                                           v, r.error()));
    // Any `by` other than Quit gets the Restart wording.
    journal_note(m.folder,
                 fmt::format("installing {}, {}", v,
                             by == HandOverBy::Quit
                                 ? "on tray Quit: the app stays closed afterwards"
                                 : "on Restart in About: the installer starts the app again"));
    std::vector<std::string> args;
    std::optional<std::string> error = start_arguments_for(m.platform, args);
    if (!error) {
        // A restart runs a replaced program itself: starting it here as well
        // would run two.
        auto r = by == HandOverBy::Restart && m.platform.replace
                     ? m.platform.replace(*kept.file)
                     : m.platform.start(*kept.file, args);
        // A successful start returns without touching the record.
        if (r) return ok();
        error = r.error();
    }
    // After a failed start the hand-over mark is cleared from the record, so the next start does
    // not treat the installer as already run and skip it.
    if (auto held = read_held_manifest(m.folder); held && *held) {
        auto record = **held;
        record.handed_over.reset();
        (void)write_held_manifest(m.folder, record);
    }
    auto text = fmt::format("failed to install update {}: {}", v, *error);
    journal_note(m.folder, text);
    return fail(text);
}

Result<ojson> update_install(UpdateManager& m) {
    CORVANE_TRY_VOID(run_kept(m, HandOverBy::Restart));
    // The result is always a failure: it carries whatever text restart() gave back.
    return fail(m.platform.restart());
}

std::optional<std::string> install_kept_at_quit(UpdateManager& m) {
    {
        std::lock_guard lock(m.lock);
        // With nothing kept there is no journal note and no error.
        if (!m.kept) return std::nullopt;
    }
    if (auto r = run_kept(m, HandOverBy::Quit); !r) return r.error();
    return std::nullopt;
}

// Ages are floored per unit: 90,000 ms gives "90 s", 3,600,000 gives "60 min", 7,200,000 gives "2
// h" and 172,800,000 gives "2 days". A clock that went back gives "0 s".
std::string hand_over_age(uint64_t now, uint64_t at) {
    const uint64_t age = now > at ? now - at : 0;
    if (age < 120'000) return fmt::format("{} s", age / 1'000);
    if (age < 7'200'000) return fmt::format("{} min", age / 60'000);
    if (age < 172'800'000) return fmt::format("{} h", age / 3'600'000);
    return fmt::format("{} days", age / 86'400'000);
}

namespace {

constexpr auto base_url = arg::string<"baseUrl">;
constexpr auto manager = arg::state<UpdateManager, "manager">;

}  // namespace

void register_installer_commands(Router& router) {
    router.add(blocking_command(
        "update_check", with(base_url, manager), "asking the update feed",
        [](auto& inv) { return update_check(*inv.args[manager], inv.args[base_url]); }));
    // update_held only reads state under the lock, so it runs on the main thread; the other three
    // block while they use the network or files.
    router.add(main_thread_command("update_held", with(manager), [](auto& inv) {
        return Result<ojson>(update_held(*inv.args[manager]));
    }));
    router.add(blocking_command(
        "update_download", with(manager), "downloading the update",
        [](auto& inv) { return update_download(*inv.args[manager], inv.app->events); }));
    router.add(blocking_command("update_install", with(manager), "installing the update",
                                [](auto& inv) { return update_install(*inv.args[manager]); }));
}

// Takes no action itself. AskFeed asks the caller to fill in `feed` and decide again.
HeldAtStartDecision decide_held_at_start(const HeldAtStartInputs& in) {
    using Action = HeldAtStartDecision::Action;
    const auto& running = in.running_version;
    if (!in.held)
        return {Action::Remove,
                {fmt::format("removed the held update: its record could not be read ({})",
                             in.held.error())}};
    if (!*in.held) return {Action::Nothing, {}};
    const auto& m = **in.held;
    auto held_version = parse_version(m.version), running_version = parse_version(running);
    // A version that either side cannot parse cannot be compared safely, so the copy is removed.
    if (!held_version || !running_version)
        return {Action::Remove,
                {fmt::format("removed the held update {}: it cannot be compared with the "
                             "running {}",
                             m.version, running)}};
    // Never an older version, nor the one that runs, over the running one.
    if (*held_version <= *running_version) {
        // Equal versions with a hand-over mark mean the installer did its work.
        if (m.handed_over && *held_version == *running_version)
            return {Action::Remove,
                    {fmt::format("{} is running: its installer was run {}; removed the held "
                                 "copy",
                                 running, hand_over_words(m.handed_over->by))}};
        return {Action::Remove,
                {fmt::format("{} is running; removed the held copy of {}", running, m.version)}};
    }
    // The installer was run once and this is still the old version: it is not retried at start,
    // but the copy is kept.
    if (m.handed_over)
        return {Action::Keep,
                {fmt::format("not installing {} at start: its installer was already run {}, {} "
                             "ago, and this is still {}. Restart in About or tray Quit can still "
                             "install it",
                             m.version, hand_over_words(m.handed_over->by),
                             hand_over_age(in.now, m.handed_over->at), running)}};
    // The settings are needed to verify and to build arguments, so without them nothing is
    // installed now, but nothing is removed either.
    if (in.settings_error)
        return {Action::Keep,
                {fmt::format("not installing {} at start: {}", m.version, *in.settings_error)}};
    if (!in.feed) return {Action::AskFeed, {}};
    auto withdraw = [&](const std::string& reason) {
        return HeldAtStartDecision{
            Action::Remove,
            {fmt::format("not installing {} at start, and removed the held copy: {}", m.version,
                         reason)}};
    };
    const auto& answer = *in.feed;
    switch (answer.kind) {
        // A feed that cannot be asked does not block the install; the last check decides.
        case FeedKind::Failed:
            return {Action::Install,
                    {fmt::format("the feed could not be asked whether it still offers {} ({}); "
                                 "going by the last check",
                                 m.version, answer.error)}};
        case FeedKind::None:
            return withdraw("the feed no longer offers it");
        case FeedKind::Offer:
            break;
    }
    const auto& offered_text = answer.offer.version;
    auto offered = parse_version(offered_text);
    if (!offered) return withdraw(fmt::format("the feed now offers {}", offered_text));
    // For example, held 1.2.0 and offered 1.3.0: 1.2.0 is installed now and 1.3.0 follows.
    if (*offered > *held_version)
        return {Action::Install,
                {fmt::format("the feed now offers {0}; {1} is installed first and {0} follows at "
                             "the next start",
                             offered_text, m.version)}};
    if (*offered < *held_version)
        return withdraw(fmt::format("the feed now offers {}, which is older: {} was withdrawn",
                                    offered_text, m.version));
    // The same version with another signature is a different build, so this copy is withdrawn.
    if (answer.offer.signature != m.signature)
        return withdraw(fmt::format("the feed now offers a different build of {}", offered_text));
    return {Action::Install, {}};
}

bool install_held_at_start(const std::filesystem::path& update, const InstallerPlatform& p) {
    using Action = HeldAtStartDecision::Action;
    HeldAtStartInputs in{read_held_manifest(update), p.running_version, now_millis(), std::nullopt,
                         std::nullopt};
    auto settings = p.settings();
    if (!settings) in.settings_error = settings.error();
    auto decision = decide_held_at_start(in);
    // AskFeed comes only after the record was read and found present, so *in.held is safe.
    if (decision.action == Action::AskFeed) {
        in.feed = ask_held_feed(p, (*in.held)->feed);
        decision = decide_held_at_start(in);
    }
    auto note = [&](const std::string& text) { journal_note(update, text); };
    // Files are removed before the notes are written, and notes are written for every action.
    if (decision.action == Action::Remove) remove_held_files(update);
    for (const auto& text : decision.notes)
        note(text);
    if (decision.action != Action::Install) return false;

    const auto& m = **in.held;
    auto withdraw = [&](const std::string& reason) {
        remove_held_files(update);
        note(fmt::format("not installing {} at start, and removed the held copy: {}", m.version,
                         reason));
        return false;
    };
    // Install is decided only when settings_error is unset, so `settings` holds a value here.
    auto args = installer_arguments(settings->install_mode, p.autostart);
    auto bytes = verify_held_file(update, m, settings->public_key);
    if (!bytes) return withdraw(bytes.error());
    // A file that is not an installer program is kept, not removed, for Restart or Quit.
    if (!is_installer_program((*bytes)->head(4))) {
        note(fmt::format("not installing {} at start: {}", m.version,
                         "the download is not an installer program. Restart in About or tray "
                         "Quit can still install it"));
        return false;
    }
    // The mark is written before the start, so a failed install is not retried at every start.
    if (auto r = record_hand_over(update, m.version, HandOverBy::Start, now_millis()); !r) {
        note(
            fmt::format("not installing {} at start: could not record that its installer is "
                        "being run ({}), and without that record a failed install would be "
                        "tried at every start",
                        m.version, r.error()));
        return false;
    }
    // A failed start leaves the hand-over mark in place, so it is not tried again at start.
    if (auto r = p.start(**bytes, args); !r) {
        note(
            fmt::format("not installing {} at start: its installer could not be started ({}); it "
                        "is not tried again at start. Restart in About or tray Quit can still "
                        "install it",
                        m.version, r.error()));
        return false;
    }
    note(fmt::format("installing {} at start: this was {}, and the installer starts the app again",
                     m.version, p.running_version));
    // true means the installer was started.
    return true;
}

}  // namespace corvane
