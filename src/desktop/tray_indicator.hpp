#pragma once
// The tray drawn by libayatana-appindicator3 (StatusNotifierItem). The panel
// opens the menu on a left click; "Show Corvane" is also the middle-click target.

#include <memory>

#include "desktop/platform.hpp"
#include "desktop/tray.hpp"

namespace corvane {

std::unique_ptr<TrayBackend> indicator_tray_backend();

// The program's tray, for the whole run: show and quit through `platform`.
// `hand_over_installer` runs on "Quit" before the process ends (installer
// updates hand a kept download over here); unset, nothing is handed over.
Result<void> build_main_tray(
    std::shared_ptr<DesktopPlatform> platform,
    std::function<std::optional<std::string>()> hand_over_installer = nullptr);

}  // namespace corvane
