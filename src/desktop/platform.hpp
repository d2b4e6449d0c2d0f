#pragma once
// What the desktop commands ask of the system, behind function objects so the
// tests can stand in for the window, the opener and the dialog. The default
// works on the running GtkApplication and GIO; it is called on the main thread
// only where noted.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <corvane/result.hpp>

namespace corvane {

// The desktop entry the system knows this program by (without ".desktop").
inline constexpr char kAppId[] = "com.halvorn.corvane.desktop";

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileOpenRequest {
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
};

// The chosen file, or nothing when the person cancelled.
using FileChosen = std::function<void(Result<std::optional<std::string>>)>;

struct DesktopPlatform {
    // Main thread: show, restore and focus the main window.
    std::function<void()> show_main_window;
    // Main thread: a hidden main window is shown minimised, so that it waits
    // in the dash or task bar; a shown one is left as it is.
    std::function<void()> show_main_window_minimised;
    // Main thread: ask the event loop to end with this code, or end the process.
    std::function<void(int)> quit;
    // Main thread: `take_over` is asked on each close request of the main
    // window before the window's own handling (hiding it); true ends there.
    std::function<void(std::function<bool()> take_over)> on_main_window_close;
    // Any thread, blocking: hand a link to the system's default handler.
    std::function<Result<void>(const std::string& uri)> open_uri;
    // Any thread: shows the file-open dialog on the main thread; `done` is
    // called once, on the main thread.
    std::function<void(FileOpenRequest, FileChosen done)> open_file;
    // The XDG autostart entry of this program.
    std::function<std::filesystem::path()> autostart_file;
    // The running program's full path, for the autostart entry.
    std::function<Result<std::string>()> program_path;
};

// The platform of the running program: GTK, GIO and the XDG folders.
std::shared_ptr<DesktopPlatform> system_desktop_platform();

}  // namespace corvane
