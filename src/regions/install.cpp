#include "regions/install.hpp"

#include "regions/asset_scheme.hpp"
#include "regions/region_files.hpp"
#include "regions/region_manager.hpp"

namespace corvane {

using regions::RegionManager;

namespace {

std::shared_ptr<RegionManager> manager_of(const Invocation& inv) {
    return inv.args.state<RegionManager>("manager");
}

Result<ordered_json> answer_null(Result<void> r) {
    if (!r) return std::move(r).take_error();
    return ordered_json(nullptr);
}

}  // namespace

void register_regions_commands(Router& router) {
    auto manager = [] { return arg::state<RegionManager>("manager"); };
    router.add(main_thread_command("regions_list", {}, {manager()},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       return regions::list_regions(manager_of(inv)->folder());
                                   }));
    router.add(main_thread_command("region_delete", {arg::string("id")}, {manager()},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       return answer_null(regions::delete_region(
                                           manager_of(inv)->folder(), inv.args.str("id")));
                                   }));
    router.add(main_thread_command("region_path", {arg::string("id")}, {manager()},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       auto path = regions::region_path(manager_of(inv)->folder(),
                                                                        inv.args.str("id"));
                                       if (!path) return std::move(path).take_error();
                                       return ordered_json(*path);
                                   }));
    router.add(main_thread_command("region_import", {arg::string("sourcePath")}, {manager()},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       auto entry =
                                           manager_of(inv)->import(inv.args.str("sourcePath"));
                                       if (!entry) return std::move(entry).take_error();
                                       return entry->to_json();
                                   }));
    router.add(task_command(
        "region_download",
        {arg::string("id"), arg::string("fileName"), arg::string("url"), arg::u64("expectedBytes")},
        {manager()}, [](Invocation inv, std::shared_ptr<Reply> reply) {
            regions::DownloadRequest request{inv.args.str("id"), inv.args.str("url"),
                                             inv.args.str("fileName"),
                                             inv.args.u64("expectedBytes")};
            manager_of(inv)->start_download(
                std::move(request), inv.app->events,
                [reply](Result<ordered_json> result) { reply->answer(result); });
        }));
    router.add(main_thread_command("region_cancel", {arg::string("id")}, {manager()},
                                   [](Invocation& inv) -> Result<ordered_json> {
                                       manager_of(inv)->cancel(inv.args.str("id"));
                                       return ordered_json(nullptr);
                                   }));
}

void install_regions_area(Host& host) {
    host.add_commands([](Router& router) { register_regions_commands(router); });
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        // The folder itself is made by the first command that writes into it.
        c.state.manage(std::make_shared<RegionManager>(c.folders.regions));
        return ok();
    });
    // Downloads still running are canceled and their threads joined.
    host.add_shutdown_step([](ManagedState& s) {
        if (auto manager = s.get<RegionManager>()) manager->shut_down();
    });
    host.add_scheme("asset", [](const ManagedState& state) -> SchemeHandler {
        return [&state](const SchemeRequest& request) {
            auto manager = state.get<RegionManager>();
            if (!manager) {
                SchemeResponse r;
                r.status = 503;
                r.content_type = "text/plain; charset=utf-8";
                r.body = "the region files are not ready";
                return r;
            }
            return regions::serve_region_file(manager->folder(), request);
        };
    });
}

}  // namespace corvane
