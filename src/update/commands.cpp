#include "update/commands.hpp"

#include "update/bundle_download.hpp"
#include "update/bundle_feed.hpp"
#include "update/bundle_host.hpp"
#include "update/bundle_select.hpp"
#include "update/journal.hpp"
#include "update/update_commands.hpp"
#include "update/update_manager.hpp"

namespace corvane {

namespace {

Result<json> update_journal_take(Invocation& inv) {
    auto manager = inv.args.state<UpdateManager>("manager");
    json entries = json::array();
    for (auto& e : take_journal(manager->folder))
        entries.push_back(json{{"at", e.at}, {"text", std::move(e.text)}});
    return entries;
}

// The shell's side of the bundle commands; a run without a window has none.
std::shared_ptr<BundleHost> host_of(Invocation& inv) {
    auto host = inv.app->state.get<BundleHost>();
    return host ? host : std::make_shared<BundleHost>();
}

void register_bundle_commands(Router& router) {
    auto manager = arg::state<BundleManager>("manager");
    router.add(main_thread_command("bundle_state", {}, {manager}, [](Invocation& inv) {
        return Result<ordered_json>(bundle_status(*inv.args.state<BundleManager>("manager")));
    }));
    router.add(
        main_thread_command("bundle_apply", {arg::string("by")}, {manager}, [](Invocation& inv) {
            bundle_apply(inv.args.state<BundleManager>("manager"), inv.args.str("by"),
                         *host_of(inv));
            return Result<ordered_json>(nullptr);
        }));
    router.add(main_thread_command("bundle_alive", {}, {manager}, [](Invocation& inv) {
        inv.args.state<BundleManager>("manager")->mark_alive();
        return Result<ordered_json>(nullptr);
    }));
    router.add(main_thread_command("bundle_confirm", {}, {manager}, [](Invocation& inv) {
        bundle_confirm(*inv.args.state<BundleManager>("manager"));
        return Result<ordered_json>(nullptr);
    }));
    router.add(main_thread_command("bundle_window_hidden", {}, {}, [](Invocation& inv) {
        return Result<ordered_json>(host_of(inv)->window_hidden());
    }));
    router.add(blocking_command("bundle_check", {arg::string("baseUrl")}, {manager},
                                "asking the bundle feed", [](Invocation& inv) {
                                    return bundle_check(*inv.args.state<BundleManager>("manager"),
                                                        inv.args.str("baseUrl"));
                                }));
    router.add(blocking_command(
        "bundle_download", {}, {manager}, "downloading the bundle", [](Invocation& inv) {
            return bundle_download(*inv.args.state<BundleManager>("manager"), inv.app->events);
        }));
}

}  // namespace

void register_update_commands(Router& router) {
    router.add(main_thread_command("update_journal_take", {},
                                   {arg::state<UpdateManager>("manager")}, update_journal_take));
    register_bundle_commands(router);
    register_installer_commands(router);
}

}  // namespace corvane
