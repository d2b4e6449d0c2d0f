#pragma once
// The updater facility for installer updates on Linux: the compiled updater
// settings, the feed's address, the check, the download with its signature
// check, and the start of a verified installer.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <corvane/result.hpp>
#include "core/base64.hpp"
#include "update/feed_http.hpp"
#include "update/installer_file.hpp"

namespace corvane {

enum class InstallMode { BasicUi, Quiet, Passive };

struct UpdaterSettings {
    std::string public_key;  // base64 of a minisign public key file
    InstallMode install_mode = InstallMode::Passive;
};

// The two settings from their texts ("" for the mode means passive); a
// missing key gives kNoUpdaterKey.
Result<UpdaterSettings> parse_updater_settings(std::string_view public_key,
                                               std::string_view install_mode);

// The settings compiled into this program.
Result<UpdaterSettings> read_updater_settings();

// The cleaned base followed by the endpoint's path with its four placeholders.
Result<std::string> update_feed_endpoint(std::string_view base);

// The endpoint with its placeholders filled in for this program.
std::string fill_update_endpoint(std::string endpoint, std::string_view running_version,
                                 std::string_view kind);

// "appimage" when running from an AppImage, else the build's installer kind.
std::string running_installer_kind();

// The words the installer is started with: the mode word, "/UPDATE", "/R",
// "/ARGS", then "--autostart" when this launch carries it.
std::vector<std::string> installer_arguments(InstallMode mode, bool autostart);

// An update as the feed offered it.
struct UpdateRecord {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    nlohmann::json raw;
    std::string signature;
    std::string url;
};

// 204: none. Otherwise {version, url, signature, notes?, pub_date?}; an
// offer that is not newer than the running version counts as none.
// A raised `stop` ends the request at once.
Result<std::optional<UpdateRecord>> check_for_update(const FeedClientOptions& http,
                                                     const std::string& url,
                                                     std::string_view running_version,
                                                     long timeout_seconds,
                                                     std::stop_token stop = {});

// Fetches the installer into a sealed private file and checks it against the
// signature, which must also name the offered version in its signed comment.
using ChunkCallback = std::function<void(size_t length, std::optional<uint64_t> total)>;
Result<std::unique_ptr<InstallerFile>> download_update(
    const FeedClientOptions& http, const UpdateRecord& update, std::string_view public_key,
    long timeout_seconds, const ChunkCallback& on_chunk, std::stop_token stop = {});

// An ELF file or a "#!" script, judged by its first bytes.
bool is_installer_program(std::span<const uint8_t> bytes);

// Writes the new AppImage beside the running one (".part", synced, mode
// 0755) and renames it over it; starts nothing.
Result<void> replace_appimage(const InstallerFile& file, const std::filesystem::path& appimage);

// Starts the verified installer, not waited for, in a new session: from its
// sealed file, or for an AppImage by replacing `appimage` and starting it.
Result<void> start_installer(const InstallerFile& file, const std::vector<std::string>& args,
                             std::string_view kind, const std::filesystem::path& appimage);

// The running AppImage's path, when this program runs from one.
std::optional<std::filesystem::path> running_appimage();

// The launch's arguments, kept by main for restart_app and "--autostart".
void remember_launch_arguments(const std::vector<std::string>& args);
const std::vector<std::string>& launch_arguments();

// Ends the program as a quit does and runs it again once every area has
// stopped; returns only when no main loop runs to end.
std::string restart_app();

}  // namespace corvane
