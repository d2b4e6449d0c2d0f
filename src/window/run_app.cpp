#include "window/run_app.hpp"

#include <fmt/format.h>

#include "build_info.hpp"
#include "core/runtime.hpp"
#include "window/scripts.hpp"
#include "window/shell.hpp"
#include "window/shell_config.hpp"

namespace corvane {

namespace {

void register_facilities(Shell& shell) {
    shell.set_second_instance([&shell](std::vector<std::string> args, std::string) {
        if (!has_autostart_arg(args)) shell.show_main_window();
    });
    shell.register_plugin({"single-instance", ""});
    shell.register_plugin({"notification", ""});
    shell.register_plugin({"updater", ""});
    shell.register_plugin({"autostart", ""});
    shell.register_plugin({"opener", ""});
    shell.register_plugin({"own-dialogs", own_dialogs_script()});
    shell.register_plugin({"dialog", ""});
}

void register_scheme_hooks(Shell& shell, const RunHooks& hooks, const ManagedState& state) {
    if (hooks.sstv_scheme) shell.register_scheme("sstv", hooks.sstv_scheme(state));
    if (hooks.asset_scheme) shell.register_scheme("asset", hooks.asset_scheme(state));
}

}  // namespace

int run_app(const std::vector<std::string>& args, const RunHooks& hooks) {
    auto served = std::make_shared<ServedBundle>();
    auto config = build_shell_config();
    if (!config) {
        fmt::print(stderr, "{}\n", config.error());
        return 101;
    }
    Runtime runtime;
    ManagedState state;
    int code = 0;
    {
        Shell shell(config->identifier, state);
        register_facilities(shell);
        register_scheme_hooks(shell, hooks, state);
        Router router(App{shell.events(), runtime, state});
        if (hooks.register_commands) hooks.register_commands(router);
        shell.set_dispatch([&router](Call call) { router.dispatch(std::move(call)); });
        auto assets = std::make_shared<BundleAssets>(served, config->assets);
        assets->setup();
        shell.register_scheme("corvane", asset_scheme_handler(assets));
        shell.set_setup([&](Shell& s) { return setup_app(s, served, hooks.startup, args); });
        code = shell.run(args);
        // Workers stop before the shell and the router they call go away.
        runtime.shutdown();
    }
    return code;
}

}  // namespace corvane
