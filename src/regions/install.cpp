/*
 * Wires the region area into the host. It registers the region commands, and at startup it clears
 * leftover ".part" files and then manages a RegionManager for the regions folder. It shuts that
 * manager down at exit, and serves the "asset" scheme from the manager's folder. Commands and the
 * scheme find the manager in the managed state per call, so both depend on the Register start step
 * having run. The scheme answers 503 while no manager is found.
 */
#include "regions/install.hpp"

#include "router.hpp"

#include "core/files.hpp"
#include "regions/asset_scheme.hpp"
#include "regions/region_files.hpp"
#include "regions/region_manager.hpp"

namespace corvane {

using regions::RegionManager;

namespace {

// Argument descriptors: each string or number names the request field a command reads, and manager
// draws the RegionManager from the managed state.
constexpr auto id = arg::string<"id">;
constexpr auto source_path = arg::string<"sourcePath">;
constexpr auto file_name = arg::string<"fileName">;
constexpr auto url = arg::string<"url">;
constexpr auto expected_bytes = arg::u64<"expectedBytes">;
constexpr auto manager = arg::state<RegionManager, "manager">;

}  // namespace

// List, delete, path and cancel run on the main thread, import runs on the blocking pool, and
// download answers later through its reply.
void register_regions_commands(Router& router) {
    router.add(
        main_thread_command("regions_list", with(manager), [](auto& inv) -> Result<ordered_json> {
            return regions::list_regions(inv.args[manager]->folder());
        }));
    router.add(main_thread_command(
        "region_delete", with(id, manager), [](auto& inv) -> Result<ordered_json> {
            return answer_null(regions::delete_region(inv.args[manager]->folder(), inv.args[id]));
        }));
    router.add(main_thread_command(
        "region_path", with(id, manager), [](auto& inv) -> Result<ordered_json> {
            auto path = regions::region_path(inv.args[manager]->folder(), inv.args[id]);
            if (!path) return std::move(path).take_error();
            return ordered_json(*path);
        }));
    // A copy of gigabytes must not freeze the window: it runs on the blocking pool.
    router.add(blocking_command("region_import", with(source_path, manager), "importing the region",
                                [](auto& inv) -> Result<ordered_json> {
                                    auto entry = inv.args[manager]->import(inv.args[source_path]);
                                    if (!entry) return std::move(entry).take_error();
                                    return entry->to_json();
                                }));
    // The task returns once the download has been started. The reply is answered from the callback
    // given to start_download, and the app's events are handed to it as well.
    router.add(task_command(
        "region_download", with(id, file_name, url, expected_bytes, manager),
        [](auto inv, std::shared_ptr<Reply> reply) {
            // The fields are filled by position in the order id, url, file name, expected bytes,
            // which differs from the order of the command's arguments.
            regions::DownloadRequest request{inv.args[id], inv.args[url], inv.args[file_name],
                                             inv.args[expected_bytes]};
            inv.args[manager]->start_download(
                std::move(request), inv.app->events,
                [reply](Result<ordered_json> result) { reply->answer(result); });
        }));
    router.add(main_thread_command("region_cancel", with(id, manager),
                                   [](auto& inv) -> Result<ordered_json> {
                                       // Always answers null; whether a download with that id
                                       // existed is not reported.
                                       inv.args[manager]->cancel(inv.args[id]);
                                       return ordered_json(nullptr);
                                   }));
}

void install_regions_area(Host& host) {
    host.add_commands([](Router& router) { register_regions_commands(router); });
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        // The folder itself is made by the first command that writes into it.
        // Nothing downloads yet: a ".part" there was left by a killed download or import.
        remove_part_files(c.folders.regions);
        // The manager is managed only after the cleanup, so no command can reach it while ".part"
        // files are being removed.
        c.state.manage(std::make_shared<RegionManager>(c.folders.regions));
        return ok();
    });
    // Downloads still running are canceled and their threads joined.
    host.add_shutdown_step([](ManagedState& s) {
        if (auto manager = s.get<RegionManager>()) manager->shut_down();
    });
    host.add_scheme("asset", [](const ManagedState& state) -> SchemeHandler {
        // The handler keeps a reference to state, which must outlive it. The manager is looked up
        // on each request, so a request arriving before the start step gets 503.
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
