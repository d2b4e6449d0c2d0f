/*
 * Binds the desktop commands to the router, turning each request's typed arguments into calls on a
 * DesktopPlatform and a shared Notifier. Autostart requests build an Autostart on the platform's
 * entry path and run on the main thread. notify and dialog_open are task commands that answer
 * later through their Reply, and opener_open runs as a blocking command once the link passes the
 * page's scheme check. Each register function has one form that uses the system platform and one
 * that takes a platform, so the same wiring works with any implementation.
 */
#include "desktop/commands.hpp"

#include "router.hpp"

#include <fmt/format.h>

#include "desktop/autostart.hpp"
#include "desktop/external_links.hpp"
#include "desktop/notifications.hpp"

namespace corvane {

namespace {

// Argument descriptors, named by their JSON keys. "title" is read as required text by notify and
// as optional text by dialog_open.
constexpr auto title = arg::string<"title">;
constexpr auto body = arg::string<"body">;
constexpr auto data = arg::opt_string<"data">;
constexpr auto enabled = arg::boolean<"enabled">;
constexpr auto dialog_title = arg::opt_string<"title">;
constexpr auto filters = arg::any_json<"filters">;
constexpr auto url = arg::string<"url">;

// A new Autostart is made on each call, so the entry path is asked of the platform every time and
// nothing carries between requests.
Autostart autostart_of(const DesktopPlatform& platform) {
    return Autostart(platform.autostart_file());
}

Result<ordered_json> autostart_enabled(const DesktopPlatform& platform) {
    auto on = autostart_of(platform).is_enabled();
    if (!on) return fail(fmt::format("failed to read the start-at-login setting: {}", on.error()));
    return ordered_json(*on);
}

Result<ordered_json> autostart_set(const DesktopPlatform& platform, bool on) {
    const Autostart autostart = autostart_of(platform);
    if (on) {
        auto program = platform.program_path();
        // A failure to find the program's own path becomes the enable result, so both kinds of
        // failure are reported through the same message.
        Result<void> done =
            program ? autostart.enable(*program) : Result<void>(std::move(program).take_error());
        if (!done) return fail(fmt::format("failed to turn on start at login: {}", done.error()));
        return ordered_json(nullptr);
    }
    auto done = autostart.disable();
    if (done) return ordered_json(nullptr);
    // Off is what was asked: a failure that leaves it off is no failure.
    auto still = autostart.is_enabled();
    // Example: the unlink fails with a permission error, yet the entry reads as off because it
    // holds Hidden=true, so the request succeeds. If the re-read itself fails, the unlink's error
    // is reported rather than the read's.
    if (still && !*still) return ordered_json(nullptr);
    return fail(fmt::format("failed to turn off start at login: {}", done.error()));
}

// The notification is built from the arguments on the calling thread, then shown as blocking work
// on the runtime, because Notifier::show waits on D-Bus calls.
void notify(const std::shared_ptr<Notifier>& notifier, auto inv, std::shared_ptr<Reply> reply) {
    Notification n{inv.args[title], inv.args[body], inv.args[data]};
    EventSink& events = inv.app->events;
    // The label makes the "did not finish" text of a lost task.
    Runtime& runtime = inv.app->runtime;
    runtime.run_blocking<ordered_json>(
        "failed to show notification: the notification task",
        [notifier, n = std::move(n), &events]() -> Result<ordered_json> {
            CORVANE_TRY_VOID(notifier->show(n, events));
            return ordered_json(nullptr);
        },
        [reply](Result<ordered_json> r) { reply->answer(r); });
}

// Example: {"name":"Images","extensions":["png","jpg"]} gives a FileFilter with two extensions. A
// missing name, an extensions value that is not a list, or any non-text extension fails the whole
// filter.
Result<FileFilter> read_filter(const json& v) {
    if (!v.is_object()) return fail("a filter is an object {name, extensions}");
    FileFilter f;
    auto name = v.find("name");
    if (name == v.end() || !name->is_string()) return fail("a filter needs a text `name`");
    f.name = name->get<std::string>();
    auto exts = v.find("extensions");
    if (exts == v.end() || !exts->is_array()) return fail("a filter needs a list `extensions`");
    for (const auto& e : *exts) {
        if (!e.is_string()) return fail("a filter's extensions are texts");
        f.extensions.push_back(e.get<std::string>());
    }
    return f;
}

Result<std::vector<FileFilter>> read_filters(const json& v) {
    std::vector<FileFilter> out;
    // A null filters value means no filters at all. A single bad filter rejects the whole list,
    // and the first error is the one returned.
    if (v.is_null()) return out;
    if (!v.is_array()) return fail("`filters` is a list of {name, extensions}, or null");
    for (const auto& f : v) {
        auto filter = read_filter(f);
        if (!filter) return std::move(filter).take_error();
        out.push_back(std::move(*filter));
    }
    return out;
}

void dialog_open(const std::shared_ptr<DesktopPlatform>& platform, auto inv,
                 std::shared_ptr<Reply> reply) {
    auto chosen_filters = read_filters(inv.args[filters]);
    // Bad filters reject the request before any dialog is shown.
    if (!chosen_filters)
        return reply->reject(
            fmt::format("failed to open the file dialog: {}", chosen_filters.error()));
    FileOpenRequest request{inv.args[dialog_title], std::move(*chosen_filters)};
    // The callback gets an optional path. A chosen file answers with its path, a cancelled dialog
    // answers null, and a platform failure rejects.
    platform->open_file(std::move(request), [reply](Result<std::optional<std::string>> chosen) {
        if (!chosen) return reply->reject(chosen.error());
        reply->resolve(*chosen ? ordered_json(**chosen) : ordered_json(nullptr));
    });
}

Result<ordered_json> opener_open(const DesktopPlatform& platform, const std::string& text) {
    LinkUrl url = parse_link(text);
    // Only whether the link parsed and its scheme decide here. Unlike the new-window check, a host
    // ending in .localhost is not refused.
    if (!page_may_open(url))
        return fail(fmt::format("not allowed to open {}: only https, http and mailto links open",
                                logged_form(url)));
    auto opened = platform.open_uri(url.text);
    if (!opened)
        return fail(fmt::format("could not open {}: {}", logged_form(url), opened.error()));
    return ordered_json(nullptr);
}

}  // namespace

void register_desktop_commands(Router& router) {
    register_desktop_commands(router, system_desktop_platform());
}

void register_desktop_commands(Router& router, std::shared_ptr<DesktopPlatform> platform) {
    // One Notifier serves every notify request. A click on one of its notifications brings the
    // platform's main window forward through this callback, which holds the platform alive.
    auto notifier = std::make_shared<Notifier>([platform] { platform->show_main_window(); });
    router.add(task_command("notify", with(title, body, data),
                            [notifier](auto inv, std::shared_ptr<Reply> reply) {
                                notify(notifier, std::move(inv), std::move(reply));
                            }));
    router.add(
        main_thread_command("notification_permission", with(),
                            [](auto&) -> Result<ordered_json> { return ordered_json("granted"); }));
    router.add(main_thread_command("autostart_enabled", with(),
                                   [platform](auto&) { return autostart_enabled(*platform); }));
    router.add(main_thread_command("autostart_set", with(enabled), [platform](auto& inv) {
        // The enabled flag chooses between writing the entry and removing it.
        return autostart_set(*platform, inv.args[enabled]);
    }));
}

void register_desktop_facility_commands(Router& router) {
    register_desktop_facility_commands(router, system_desktop_platform());
}

void register_desktop_facility_commands(Router& router, std::shared_ptr<DesktopPlatform> platform) {
    router.add(task_command("dialog_open", with(dialog_title, filters),
                            [platform](auto inv, std::shared_ptr<Reply> reply) {
                                dialog_open(platform, std::move(inv), std::move(reply));
                            }));
    router.add(
        blocking_command("opener_open", with(url), "opening the link",
                         [platform](auto& inv) { return opener_open(*platform, inv.args[url]); }));
}

}  // namespace corvane
