/*
 * Binds the update and bundle command names to their handlers on the router. Each handler pulls
 * typed arguments through the descriptors below, calls into the update or bundle code and returns
 * JSON. The bundle commands run on the main thread except the feed check and the download, which
 * run as blocking commands labelled with what they are doing.
 */
#include "update/commands.hpp"

#include "router.hpp"

#include "update/bundle_download.hpp"
#include "update/bundle_feed.hpp"
#include "update/bundle_host.hpp"
#include "update/bundle_select.hpp"
#include "update/journal.hpp"
#include "update/update_commands.hpp"
#include "update/update_manager.hpp"

namespace corvane {

namespace {

// Both state arguments arrive under the key "manager", each typed to its own manager.
constexpr auto updates = arg::state<UpdateManager, "manager">;
constexpr auto bundles = arg::state<BundleManager, "manager">;
constexpr auto by = arg::string<"by">;
constexpr auto base_url = arg::string<"baseUrl">;

Result<json> update_journal_take(auto& inv) {
    auto manager = inv.args[updates];
    json entries = json::array();
    // Takes the journal's entries and returns them as an array of {at, text} objects.
    for (auto& e : take_journal(manager->folder))
        entries.push_back(json{{"at", e.at}, {"text", std::move(e.text)}});
    return entries;
}

// The shell's side of the bundle commands; a run without a window has none.
std::shared_ptr<BundleHost> host_of(App& app) {
    auto host = app.state.get<BundleHost>();
    // Without a stored host a default one stands in, so commands that touch the window still run.
    return host ? host : std::make_shared<BundleHost>();
}

void register_bundle_commands(Router& router) {
    router.add(main_thread_command("bundle_state", with(bundles), [](auto& inv) {
        return Result<ordered_json>(bundle_status(*inv.args[bundles]));
    }));
    router.add(main_thread_command("bundle_apply", with(by, bundles), [](auto& inv) {
        // bundle_apply receives the manager handle itself; the other bundle calls get a reference
        // to it.
        bundle_apply(inv.args[bundles], inv.args[by], *host_of(*inv.app));
        return Result<ordered_json>(nullptr);
    }));
    router.add(main_thread_command("bundle_alive", with(bundles), [](auto& inv) {
        inv.args[bundles]->mark_alive();
        return Result<ordered_json>(nullptr);
    }));
    router.add(main_thread_command("bundle_confirm", with(bundles), [](auto& inv) {
        bundle_confirm(*inv.args[bundles]);
        return Result<ordered_json>(nullptr);
    }));
    router.add(main_thread_command("bundle_window_hidden", with(), [](auto& inv) {
        return Result<ordered_json>(host_of(*inv.app)->window_hidden());
    }));
    router.add(blocking_command(
        "bundle_check", with(base_url, bundles), "asking the bundle feed",
        [](auto& inv) { return bundle_check(*inv.args[bundles], inv.args[base_url]); }));
    // The download is also handed the app's events.
    router.add(blocking_command(
        "bundle_download", with(bundles), "downloading the bundle",
        [](auto& inv) { return bundle_download(*inv.args[bundles], inv.app->events); }));
}

}  // namespace

void register_update_commands(Router& router) {
    router.add(main_thread_command("update_journal_take", with(updates),
                                   [](auto& inv) { return update_journal_take(inv); }));
    register_bundle_commands(router);
    register_installer_commands(router);
}

}  // namespace corvane
