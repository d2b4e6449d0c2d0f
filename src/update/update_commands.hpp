#pragma once
// Installer updates: the commands update_check, update_held, update_download
// and update_install, and the installs at start and at the tray's Quit.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <corvane/result.hpp>
#include "core/event_sink.hpp"
#include "router_fwd.hpp"
#include "update/held_installer.hpp"
#include "update/signature.hpp"
#include "update/update_manager.hpp"

namespace corvane {

Result<nlohmann::ordered_json> update_check(UpdateManager& m, std::string_view base_url);
nlohmann::ordered_json update_held(UpdateManager& m);
Result<nlohmann::ordered_json> update_download(UpdateManager& m, EventSink& events);
// Returns only with a failure: on success the program restarts.
Result<nlohmann::ordered_json> update_install(UpdateManager& m);

// Hands the kept download over and starts it; the caller holds m.lock.
Result<void> run_held_installer(UpdateManager& m, const KeptDownload& kept, HandOverBy by);

// The tray's Quit: runs a kept download; gives the failure text, if any.
std::optional<std::string> install_kept_at_quit(UpdateManager& m);

// The feed's answer at start about the held installer: what it offers,
// nothing, or why it could not be asked or gave no usable answer.
struct HeldFeedAnswer {
    enum class Kind { Offer, None, Failed };
    Kind kind = Kind::Failed;
    HeldOffer offer;    // Offer
    std::string error;  // Failed
};

// What the start decides from: the record as read, the running version, the
// clock, why the updater settings cannot be used (if so) and, once asked,
// the feed's answer.
struct HeldAtStartInputs {
    Result<std::optional<HeldManifest>> held = std::optional<HeldManifest>{};
    std::string running_version;
    uint64_t now = 0;  // milliseconds since 1970
    std::optional<std::string> settings_error;
    std::optional<HeldFeedAnswer> feed;  // none: not asked yet
};

struct HeldAtStartDecision {
    enum class Action {
        Nothing,  // nothing held: no note, nothing removed
        Remove,   // remove the held files, then write the notes
        Keep,     // write the notes and leave the files
        AskFeed,  // ask the feed, then decide again with its answer
        Install,  // write the notes, then check the installer and start it
    };
    Action action = Action::Nothing;
    std::vector<std::string> notes;
};

// The decision alone: it reads no file, no clock and no network.
HeldAtStartDecision decide_held_at_start(const HeldAtStartInputs& in);

// At start, before anything else: true when the held installer was started
// and the program is to end with exit code 0.
bool install_held_at_start(const std::filesystem::path& update, const InstallerPlatform& platform);

// The rows of update_check, update_held, update_download and update_install.
void register_installer_commands(Router& router);

// The age of a hand-over: "{} s", "{} min", "{} h" or "{} days".
std::string hand_over_age(uint64_t now, uint64_t at);

}  // namespace corvane
