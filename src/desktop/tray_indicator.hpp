#pragma once
// The tray drawn by libayatana-appindicator3 (StatusNotifierItem). The panel
// opens the menu on a left click; "Show Corvane" is also the middle-click target.

#include <memory>

#include "desktop/platform.hpp"
#include "desktop/tray.hpp"

namespace corvane {

std::unique_ptr<TrayBackend> indicator_tray_backend();

// Whether a status-notifier host draws tray icons: the owner of
// org.kde.StatusNotifierWatcher on the session bus (stock GNOME has none),
// followed as it comes and goes. Main thread.
class TrayHostWatch {
  public:
    TrayHostWatch();
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // Until the bus first answers: no host.
    bool shown() const { return shown_; }
    // The bus has answered at least once.
    bool known() const { return known_; }

  private:
    unsigned watch_ = 0;
    bool shown_ = false;
    bool known_ = false;
};

// From now on a close of the main window hides it while `host` sees a host,
// and otherwise quits through `actions` as the tray's "Quit" does.
void close_by_tray_host(DesktopPlatform& platform, std::shared_ptr<TrayHostWatch> host,
                        TrayActions actions);

// The program's tray, for the whole run: show and quit through `platform`.
// `hand_over_installer` runs on "Quit" before the process ends (installer
// updates hand a kept download over here); unset, nothing is handed over.
Result<void> build_main_tray(
    std::shared_ptr<DesktopPlatform> platform,
    std::function<std::optional<std::string>()> hand_over_installer = nullptr);

}  // namespace corvane
