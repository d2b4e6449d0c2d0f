// A process that builds the tray over a fake backend with the real quit and
// chooses "Quit", for the tray test to watch from outside.
//   loop: inside a running GApplication; bare: with no application at all.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "desktop/platform.hpp"
#include "desktop/tray.hpp"

namespace {

class FakeTray : public corvane::TrayBackend {
  public:
    corvane::Result<void> create(const corvane::TrayModel&,
                                 std::function<void(const std::string&)> on_menu,
                                 std::function<void(corvane::TrayIconEvent)>) override {
        menu = std::move(on_menu);
        return corvane::ok();
    }
    std::function<void(const std::string&)> menu;
};

FakeTray tray;

void build() {
    auto platform = corvane::system_desktop_platform();
    corvane::TrayActions actions;
    actions.show_main_window = [platform] { platform->show_main_window(); };
    actions.quit = [platform](int code) { platform->quit(code); };
    if (!corvane::build_tray(tray, actions)) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bare") {
        build();
        tray.menu("quit");
        return 3;  // not reached: Quit ends the process
    }
    GApplication* app = g_application_new("com.halvorn.corvane.quittest", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* a, gpointer) {
                         g_application_hold(a);  // as the shell does: a hidden window keeps it
                         build();
                         g_idle_add(
                             +[](gpointer) -> gboolean {
                                 tray.menu("quit");
                                 return G_SOURCE_REMOVE;
                             },
                             nullptr);
                     }),
                     nullptr);
    int status = g_application_run(app, 1, argv);
    g_object_unref(app);
    return status;
}
