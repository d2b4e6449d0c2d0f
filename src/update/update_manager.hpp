#pragma once
// The update area's managed object: the update folder and, behind one lock,
// the last check's update, the kept installer download (the update and its
// verified, sealed file), the feed base of the last check and the download flag.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <corvane/result.hpp>
#include "update/installer_updater.hpp"

namespace corvane {

// What installer updates take from the running program; tests replace parts.
struct InstallerPlatform {
    FeedClientOptions http;
    std::string running_version;
    std::string kind;                // the installer kind the feed is told
    std::filesystem::path appimage;  // the running AppImage, or empty
    bool autostart = false;          // this launch carries "--autostart"
    long check_timeout = 30;         // seconds
    long download_timeout = 900;     // seconds
    long start_feed_timeout = 5;     // seconds, the feed question at start
    std::function<Result<UpdaterSettings>()> settings = read_updater_settings;
    // Starts the verified installer with its arguments, not waited for.
    std::function<Result<void>(const InstallerFile&, const std::vector<std::string>&)> start;
    // Set when the update replaces the running program (an AppImage): puts
    // the verified bytes in its place without starting them, for a restart
    // to run, so that one program starts, not two.
    std::function<Result<void>(const InstallerFile&)> replace;
    // Runs the program again; returns only with a failure text.
    std::function<std::string()> restart = restart_app;
};

// The running program's own values.
InstallerPlatform running_installer_platform();

struct KeptDownload {
    UpdateRecord update;
    // Sealed and verified; null once the copy on disk holds it, as a memory
    // file as large as the installer is not kept beside it.
    std::shared_ptr<const InstallerFile> file;
};

class UpdateManager {
  public:
    explicit UpdateManager(std::filesystem::path update_folder,
                           InstallerPlatform installer = running_installer_platform())
        : folder(std::move(update_folder)), platform(std::move(installer)) {}

    const std::filesystem::path folder;  // the `update` folder of the app local data folder
    const InstallerPlatform platform;

    std::mutex lock;  // guards the four fields below
    std::optional<UpdateRecord> last_check;
    std::optional<KeptDownload> kept;
    std::optional<std::string> feed_base;
    bool downloading = false;

    // Raised at quit: a check or download still running ends at once.
    std::stop_source stopping;
};

}  // namespace corvane
