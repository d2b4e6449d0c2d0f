/*
 * Fills the tray's two-entry model and routes its events onto TrayActions. A menu id picks show or
 * quit, and a left release on the icon shows the window. A close of the main window quits only
 * when no tray is shown. build_tray hands the model and both routers to a backend, and each
 * handler holds its own copy of the actions.
 */
#include "desktop/tray.hpp"

#include <fmt/format.h>

namespace corvane {

TrayModel main_tray_model() {
    TrayModel m;
    m.id = "main-tray";
    m.tooltip = "Corvane";
    m.icon = "com.halvorn.corvane.desktop";
    m.menu = {{"show", "Show Corvane"}, {"quit", "Quit"}};
    return m;
}

void on_tray_menu(const std::string& id, const TrayActions& actions) {
    if (id == "show") {
        if (actions.show_main_window) actions.show_main_window();
    } else if (id == "quit") {
        // Quit first offers the installer hand-over; a failure text is printed and the quit still
        // goes ahead with code 0.
        if (actions.hand_over_installer) {
            if (auto failure = actions.hand_over_installer())
                fmt::print(stderr, "update: {}; quitting without installing\n", *failure);
        }
        if (actions.quit) actions.quit(0);
    }
}

bool on_main_window_close(bool tray_shown, const TrayActions& actions) {
    if (tray_shown) return false;
    on_tray_menu("quit", actions);
    return true;
}

void on_tray_icon(TrayIconEvent event, const TrayActions& actions) {
    if (event.button == TrayButton::Left && event.click == TrayClick::Release &&
        actions.show_main_window)
        actions.show_main_window();
}

Result<void> build_tray(TrayBackend& backend, TrayActions actions) {
    return backend.create(
        main_tray_model(), [actions](const std::string& id) { on_tray_menu(id, actions); },
        [actions](TrayIconEvent e) { on_tray_icon(e, actions); });
}

}  // namespace corvane
