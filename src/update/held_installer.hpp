#pragma once
// The installer kept on disk between its download and its run: the program's
// bytes in `held-setup.exe` and its record in `held.json`, both written under
// a ".part" name and renamed into place. Every operation reads the files afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <corvane/result.hpp>

namespace corvane {

inline constexpr char kHeldRecordFile[] = "held.json";
inline constexpr char kHeldInstallerFile[] = "held-setup.exe";

// Who started the installer; None stands for no hand-over at all.
enum class HandOverBy { Start, Restart, Quit, None };

struct HandOver {
    uint64_t at = 0;  // milliseconds since 1970
    HandOverBy by = HandOverBy::None;

    bool operator==(const HandOver&) const = default;
};

struct HeldManifest {
    std::string version;
    std::string signature;
    uint64_t size = 0;
    uint64_t held_at = 0;
    std::optional<std::string> feed;
    std::optional<HandOver> handed_over;

    bool operator==(const HeldManifest&) const = default;
};

// "start", "restart", "quit" (empty for None).
std::string_view hand_over_name(HandOverBy by);

// The compact JSON of `held.json`, keys in record order.
std::string held_manifest_json(const HeldManifest& m);

// Objects (keys in any order, unknown keys skipped) or the list form; a
// failure is the JSON reader's text.
Result<HeldManifest> parse_held_manifest(std::string_view text);

// Nothing when no `held.json` exists; failure: the system's or the reader's text.
Result<std::optional<HeldManifest>> read_held_manifest(const std::filesystem::path& folder);

// Through `held.json.part`, renamed over `held.json`.
Result<void> write_held_manifest(const std::filesystem::path& folder, const HeldManifest& m);

// Deletes the record, the installer and their ".part" files; never fails.
void remove_held_files(const std::filesystem::path& folder);

// Notes in the record that the installer of `version` is being run.
Result<void> record_hand_over(const std::filesystem::path& folder, std::string_view version,
                              HandOverBy by, uint64_t at);

}  // namespace corvane
