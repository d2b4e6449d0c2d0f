#include "window/startup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "build_info.hpp"
#include "core/os_error.hpp"
#include "update/bundle_start.hpp"
#include "update/update_manager.hpp"

namespace corvane {

namespace {

Result<StartFolders> make_app_folder(AppShell& shell) {
    auto app = shell.app_local_data_folder();
    if (!app) return std::move(app).take_error();
    if (int err = create_private_folder(*app))
        return fail(fmt::format("failed to create {}: {}", app->string(), os_error_text(err)));
    auto update = *app / "update";
    return StartFolders{*app, update, update / "bundles", *app / "basemaps"};
}

// Steps of subsystem 6 before the database: the held installer, then the bundle.
Result<std::optional<std::string>> choose_bundle(AppShell& shell, const StartFolders& folders,
                                                 std::shared_ptr<ServedBundle> served) {
    decide_held_install_at_start(folders.update, kVersion);
    auto config = read_updater_config();
    if (!config) return std::move(config).take_error();
    auto manager = std::make_shared<BundleManager>();
    manager->bundles_folder = folders.bundles;
    manager->update_folder = folders.update;
    manager->public_key = config->public_key;
    manager->served = std::move(served);
    auto watch_id = select_bundle_at_start(*manager);
    shell.state().manage(manager);
    return watch_id;
}

void register_managers(ManagedState& state, const OpenedState& opened, const StartupSeams& seams,
                       const StartFolders& folders) {
    opened.register_store(state);
    seams.register_links(state);
    seams.register_radio(state, folders);
    state.manage(std::make_shared<UpdateManager>(UpdateManager{folders.update}));
    seams.register_regions(state, folders);
}

std::string publish_desktop_info(ManagedState& state, ServedBundle& served,
                                 const DesktopInfoInputs& inputs, const OpenedState& opened,
                                 const StartupSeams& seams) {
    auto script = desktop_info_init_script(build_desktop_info(inputs, opened.pairs, served));
    auto load = [&state, load_kv = seams.load_kv] { return load_kv(state); };
    store_desktop_info_provider(served, desktop_info_provider(state, inputs, load));
    return script;
}

Result<void> open_window(AppShell& shell, const StartupSeams& seams, const StartFolders& folders,
                         std::string init_script, bool at_login) {
    MainWindowSettings settings;
    settings.visible = !at_login;
    settings.init_script = std::move(init_script);
    settings.on_new_window = seams.new_window(shell.state());
    settings.on_page_load = seams.page_load(shell.state(), folders.update);
    CORVANE_TRY_VOID(shell.create_main_window(std::move(settings)));
    shell.fit_main_window();
    shell.register_close_handler();
    return ok();
}

}  // namespace

int create_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    // A folder made by an earlier version may be open to everyone.
    if (::chmod(folder.c_str(), 0700) != 0) return errno;
    return 0;
}

bool has_autostart_arg(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--autostart") return true;
    return false;
}

Result<void> setup_app(AppShell& shell, std::shared_ptr<ServedBundle> served,
                       const StartupSeams& seams, const std::vector<std::string>& args) {
    auto folders = make_app_folder(shell);
    if (!folders) return std::move(folders).take_error();
    auto watch_id = choose_bundle(shell, *folders, served);
    if (!watch_id) return std::move(watch_id).take_error();
    auto opened = seams.open_state(*folders);
    if (!opened) return std::move(opened).take_error();
    register_managers(shell.state(), *opened, seams, *folders);
    DesktopInfoInputs inputs{"linux", opened->key_store, has_autostart_arg(args)};
    auto script = publish_desktop_info(shell.state(), *served, inputs, *opened, seams);
    CORVANE_TRY_VOID(
        open_window(shell, seams, *folders, std::move(script), inputs.launched_at_login));
    CORVANE_TRY_VOID(seams.build_tray(shell));
    if (*watch_id) shell.spawn_bundle_watch(**watch_id);
    return ok();
}

}  // namespace corvane
