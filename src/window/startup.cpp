/*
 * Runs the setup hook in a fixed order: the private app data folder, the served bundle into
 * managed state, the Host's BeforeState, OpenState and Register stages, the desktop info script,
 * the main window, the AfterWindow stage, then the bundle watch if one was named. The first
 * failing step ends setup with its error, so no later step runs.
 */
#include "window/startup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/os_error.hpp"
#include "page_load/page_load.hpp"
#include "update/installer_updater.hpp"
#include "update/journal.hpp"

namespace corvane {

namespace {

// Only the app folder itself is created here; the update, bundles and basemaps paths under it are
// just named.
Result<StartFolders> make_app_folder(AppShell& shell) {
    auto app = shell.app_local_data_folder();
    if (!app) return std::move(app).take_error();
    CORVANE_TRY_VOID(create_private_folder(*app));
    auto update = *app / "update";
    return StartFolders{*app, update, update / "bundles", *app / "basemaps"};
}

std::string publish_desktop_info(ManagedState& state, ServedBundle& served,
                                 const DesktopInfoInputs& inputs, StartContext& context) {
    // std::exchange hands the context's pairs to the desktop info and leaves them empty, so they
    // are used only once.
    auto script = desktop_info_init_script(
        build_desktop_info(inputs, std::exchange(context.pairs, {}), served));
    // The loader is copied out of the context, so the provider keeps no reference to the context
    // itself.
    auto load = [&state, load_kv = context.load_kv] { return load_kv(state); };
    store_desktop_info_provider(served, desktop_info_provider(state, inputs, load));
    return script;
}

// The cleanup's closers run on the main thread; its note goes to the journal.
PageLoadHandler page_load_handler(const Host& host, const ManagedState& state,
                                  std::filesystem::path update) {
    // Host and state are captured by reference and must outlive the window's page loads; the
    // update path is moved in.
    return
        [&host, &state, update = std::move(update)](PageLoadEvent event, const std::string& url) {
            auto kind =
                event == PageLoadEvent::Started ? PageLoadKind::Started : PageLoadKind::Finished;
            on_page_load(host, state, kind, url,
                         [&update](const std::string& text) { journal_note(update, text); });
        };
}

Result<void> open_window(AppShell& shell, const Host& host, const StartFolders& folders,
                         std::string init_script, bool at_login) {
    MainWindowSettings settings;
    settings.visible = !at_login;
    settings.init_script = std::move(init_script);
    settings.on_new_window = host.new_window(shell.state());
    settings.on_page_load = page_load_handler(host, shell.state(), folders.update);
    CORVANE_TRY_VOID(shell.create_main_window(std::move(settings)));
    shell.fit_main_window();
    shell.register_close_handler();
    return ok();
}

}  // namespace

Result<void> create_private_folder(const std::filesystem::path& folder) {
    auto failed = [&folder](int err) {
        return fail(fmt::format("failed to create {}: {}", folder.string(), os_error_text(err)));
    };
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    // EEXIST is let through, because the stat below checks whether what exists is a folder.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    // A file of that name is someone's: it stays as it is.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return failed(errno);
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", folder.string()));
    // A folder made by an earlier version may be open to everyone.
    if (::chmod(folder.c_str(), 0700) != 0) return failed(errno);
    return ok();
}

std::string in_words(const std::string& failure) {
    static constexpr std::string_view kCode = " (os error ";
    std::string out;
    size_t from = 0;
    while (true) {
        size_t at = failure.find(kCode, from);
        if (at == std::string::npos) break;
        size_t digits = at + kCode.size();
        size_t end = digits;
        // One leading minus sign is allowed, so negative codes are removed too.
        if (end < failure.size() && failure[end] == '-') ++end;
        while (end < failure.size() && failure[end] >= '0' && failure[end] <= '9')
            ++end;
        // Not a code (no digits, no closing parenthesis, or the text ends): the marker is kept and
        // the search resumes after it. For example, "denied (os error 13)" gives "denied", while
        // "bad (os error x)" stays as it is.
        if (end == digits || end >= failure.size() || failure[end] != ')') {
            out.append(failure, from, digits - from);
            from = digits;
            continue;
        }
        out.append(failure, from, at - from);
        from = end + 1;
    }
    out.append(failure, from);
    return out;
}

bool has_autostart_arg(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--autostart") return true;
    return false;
}

Result<void> setup_app(AppShell& shell, std::shared_ptr<ServedBundle> served, const Host& host,
                       const std::vector<std::string>& args) {
    remember_launch_arguments(args);
    auto folders = make_app_folder(shell);
    if (!folders) return std::move(folders).take_error();
    // The update area serves the bundle it chooses through it.
    shell.state().manage(served);
    StartContext context(shell.state(), *folders);
    // The stages run in order on one context, which carries what each stage leaves for the next,
    // such as pairs, key_store and bundle_watch.
    CORVANE_TRY_VOID(host.start(StartStage::BeforeState, context));
    // Unwrapping the key may wait on the keyring's unlock or create prompt.
    CORVANE_TRY_VOID(
        shell.while_answering([&] { return host.start(StartStage::OpenState, context); }));
    CORVANE_TRY_VOID(host.start(StartStage::Register, context));
    // launched_at_login comes from --autostart; open_window uses it to make the window start
    // hidden.
    DesktopInfoInputs inputs{"linux", context.key_store, has_autostart_arg(args)};
    auto script = publish_desktop_info(shell.state(), *served, inputs, context);
    CORVANE_TRY_VOID(
        open_window(shell, host, *folders, std::move(script), inputs.launched_at_login));
    CORVANE_TRY_VOID(host.start(StartStage::AfterWindow, context));
    // The watch is spawned last, after the window exists, and only when a stage named a bundle.
    if (context.bundle_watch) shell.spawn_bundle_watch(*context.bundle_watch);
    return ok();
}

}  // namespace corvane
