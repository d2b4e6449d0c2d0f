#pragma once
// The tray icon and its two-entry menu, behind a small backend interface: the
// program draws it with libayatana-appindicator3, the tests with a fake that
// records the menu and fires entry ids.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

struct TrayEntry {
    std::string id;
    std::string text;
};

struct TrayModel {
    std::string id;
    std::string tooltip;
    std::string icon;
    std::vector<TrayEntry> menu;
};

enum class TrayButton { Left, Middle, Right };
enum class TrayClick { Press, Release, Double };

struct TrayIconEvent {
    TrayButton button = TrayButton::Left;
    TrayClick click = TrayClick::Release;
};

class TrayBackend {
  public:
    virtual ~TrayBackend() = default;
    // Shows the icon for the rest of the run; the handlers run on the main thread.
    virtual Result<void> create(const TrayModel& model,
                                std::function<void(const std::string& id)> on_menu,
                                std::function<void(TrayIconEvent)> on_icon) = 0;
};

struct TrayActions {
    std::function<void()> show_main_window;
    // Hands a downloaded installer over before quitting; gives a failure text.
    // Nothing is kept until installer updates land, so by default it does nothing.
    std::function<std::optional<std::string>()> hand_over_installer = [] {
        return std::optional<std::string>();
    };
    // Ends the event loop with this code, or the process when there is none.
    std::function<void(int)> quit;
};

// The icon `main-tray`, tooltip "Corvane", entries "show" and "quit".
TrayModel main_tray_model();

void on_tray_menu(const std::string& id, const TrayActions& actions);

// A close request of the main window. While a status-notifier host shows the
// tray, the window only hides (the tray brings it back); without one nothing
// could, so the close quits as the tray's "Quit" does. True: quit was chosen.
bool on_main_window_close(bool tray_shown, const TrayActions& actions);
void on_tray_icon(TrayIconEvent event, const TrayActions& actions);

Result<void> build_tray(TrayBackend& backend, TrayActions actions);

}  // namespace corvane
