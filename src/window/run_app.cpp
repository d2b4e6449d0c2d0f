/*
 * Builds the shell with its facilities, schemes, router and asset provider, runs the main loop,
 * then tears everything down in a fixed order and gives the exit code. The shell and router live
 * in an inner block, so they are destroyed only after scheme workers and quit_after_loop have
 * stopped what calls them, and before a restart is tried. When threads were left running, the
 * process ends with _Exit after flushing output, so static destructors never run under them.
 */
#include "window/run_app.hpp"

#include "router.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>

#include "build_info.hpp"
#include "core/restart.hpp"
#include "core/runtime.hpp"
#include "window/bridge.hpp"
#include "window/quit.hpp"
#include "window/scripts.hpp"
#include "window/shell.hpp"
#include "window/shell_config.hpp"

namespace corvane {

namespace {

void register_facilities(Shell& shell) {
    // A second launch brings the window forward unless it came with the autostart argument.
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

void register_area_schemes(Shell& shell, const Host& host, const ManagedState& state) {
    for (const auto& [name, factory] : host.schemes())
        shell.register_scheme(name, factory(state));
}

}  // namespace

int run_app(const std::vector<std::string>& args, const Host& host) {
    // `served` is shared by the asset provider and setup_app, so both work on the same object.
    auto served = std::make_shared<ServedBundle>();
    auto config = build_shell_config();
    if (!config) {
        fmt::print(stderr, "{}\n", config.error());
        // 101 is also the code given below when a restart fails.
        return 101;
    }
    Runtime runtime;
    ManagedState state;
    int code = 0;
    bool threads_left = false;
    {
        Shell shell(config->identifier, state);
        register_facilities(shell);
        register_area_schemes(shell, host, state);
        shell.provide_bundle_host(runtime.io());
        Router router(App{shell.events(), runtime, state});
        host.register_commands(router);
        host.register_facility_commands(router);
        shell.set_dispatch([&router](Call call) { router.dispatch(std::move(call)); });
        auto assets = std::make_shared<BundleAssets>(served, config->assets);
        assets->setup();
        shell.register_scheme("corvane", asset_scheme_handler(assets));
        shell.set_setup([&](Shell& s) { return setup_app(s, served, host, args); });
        // A quit may be asked for from any thread, so the shell's quit is posted to the main
        // thread.
        restart::set_quit([&shell] { run_on_main([&shell] { shell.quit(); }); });
        code = shell.run(args);
        // Scheme handlers may still be running on GIO workers after the loop ends; they must
        // finish before the assets and router they use are released.
        wait_for_scheme_workers();
        restart::loop_ended();
        // Workers stop before the shell and the router they call go away; a
        // sound server that hangs does not hold quit.
        const auto left = quit_after_loop(host, state, runtime);
        threads_left = !left.empty();
        if (threads_left)
            fmt::print(stderr, "window: quit did not wait for what was still ending: {}\n",
                       fmt::join(left, ", "));
    }
    // When a restart was asked for, its result is printed as the reason it failed and the exit
    // code becomes 101.
    if (restart::asked()) {
        fmt::print(stderr, "failed to restart: {}\n", restart::run_again(args));
        code = 101;
    }
    if (threads_left) {
        // A thread still inside a sound server's call would meet the
        // program's statics as exit destroys them: end without that step.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace corvane
