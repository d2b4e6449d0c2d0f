#pragma once
// The tray drawn by libayatana-appindicator3 (StatusNotifierItem). The panel
// opens the menu on a left click; "Show Corvane" is also the middle-click target.

#include <functional>
#include <memory>
#include <string>

#include "desktop/platform.hpp"
#include "desktop/tray.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _GCancellable GCancellable;

namespace corvane {

std::unique_ptr<TrayBackend> indicator_tray_backend();

// Whether a status-notifier host draws tray icons: the watcher
// (org.kde.StatusNotifierWatcher on the session bus) says a host is
// registered (`IsStatusNotifierHostRegistered`). A watcher without a host,
// or none at all (stock GNOME), is no tray. Followed as hosts and the
// watcher come and go. Main thread.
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
    // Called after each answer that tells whether a host is there.
    void on_answer(std::function<void()> fn) { on_answer_ = std::move(fn); }

  private:
    static void on_appeared(GDBusConnection* bus, const char* name, const char* owner, void* data);
    static void on_vanished(GDBusConnection* bus, const char* name, void* data);
    static void on_watcher_signal(GDBusConnection* bus, const char* sender, const char* path,
                                  const char* interface, const char* signal, GVariant* params,
                                  void* data);
    static void on_property(GObject* bus, GAsyncResult* result, void* data);
    void ask();
    void answered(bool shown);
    void forget_watcher();

    unsigned watch_ = 0;
    GDBusConnection* bus_ = nullptr;
    std::string owner_;
    unsigned subscription_ = 0;
    GCancellable* asking_ = nullptr;
    bool shown_ = false;
    bool known_ = false;
    std::function<void()> on_answer_;
};

// From now on a close of the main window hides it while `host` sees a host,
// and otherwise quits through `actions` as the tray's "Quit" does; and while
// no host is there a hidden main window (a start at login, or hidden to a
// tray that went away) is shown minimised, since nothing else could show it.
void follow_tray_host(DesktopPlatform& platform, std::shared_ptr<TrayHostWatch> host,
                      TrayActions actions);

// The program's tray, for the whole run: show and quit through `platform`.
// `hand_over_installer` runs on "Quit" before the process ends (installer
// updates hand a kept download over here); unset, nothing is handed over.
Result<void> build_main_tray(
    std::shared_ptr<DesktopPlatform> platform,
    std::function<std::optional<std::string>()> hand_over_installer = nullptr);

}  // namespace corvane
