#pragma once
// The one window, `main`, with the one web view the app runs in.

#include <functional>
#include <string>
#include <vector>

#include "window/bridge.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace corvane {

enum class PageLoadEvent { Started, Finished };
using PageLoadHandler = std::function<void(PageLoadEvent, const std::string& url)>;
using NewWindowHandler = std::function<void(const std::string& url)>;

struct MainWindowSettings {
    std::string start_uri = "corvane://localhost/index.html";
    std::string title = "Corvane";
    int width = 1280, height = 800;
    int min_width = 900, min_height = 600;
    bool visible = true;
    std::string init_script;  // DesktopInfo, main frame only
    NewWindowHandler on_new_window;
    PageLoadHandler on_page_load;
};

// Scripts every app page gets before the window's own, in this order.
struct PageScripts {
    std::string bridge;                   // main frame only
    std::vector<std::string> facilities;  // every frame of an app page
};

class MainWindow {
  public:
    MainWindow(GtkApplication* app, MainWindowSettings settings, const PageScripts& scripts,
               const std::string* token, const Dispatch* dispatch);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Show, restore from minimised, focus; in that order.
    void show();
    void fit_to_work_area();
    // From now on a close request hides the window.
    void hide_on_close();
    // Reloads the page the window shows.
    void reload();
    // Not visible, or minimised.
    bool hidden() const;
    // Runs a script in the page, when the page is one of the app's own.
    void evaluate(const std::string& script);

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

  private:
    void add_scripts(const PageScripts& scripts);
    void draw_without_gpu_when_none();
    void connect_handlers();

    MainWindowSettings settings_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace corvane
