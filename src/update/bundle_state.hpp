#pragma once
// The record of the downloaded bundles, `state.json` in the bundles folder:
// what is served (current), the confirmed fall-back (previous), what the
// next reload or start switches to (waiting) and the ids that never said
// they were running (failed). Every change: take the state lock, load,
// change, save (".part", flushed, renamed), prune, release.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <corvane/result.hpp>
#include "update/bundle_manager.hpp"

namespace corvane {

struct BundleRecord {
    std::string id;
    std::string fingerprint;
    uint64_t built = 0;
    std::string signature;
    uint64_t size = 0;
    std::optional<std::string> notes;
    std::string feed;
    bool confirmed = false;
    uint32_t tries = 0;

    bool operator==(const BundleRecord&) const = default;
};

// A downloaded bundle to switch to, or the built-in one.
struct Waiting {
    bool built_in = false;
    BundleRecord record;  // unused for the built-in bundle

    static Waiting builtin() { return {true, {}}; }
    static Waiting bundle(BundleRecord r) { return {false, std::move(r)}; }
    bool operator==(const Waiting& o) const {
        return built_in == o.built_in && (built_in || record == o.record);
    }
};

struct BundleState {
    std::optional<BundleRecord> current;
    std::optional<BundleRecord> previous;
    std::optional<Waiting> waiting;
    std::vector<std::string> failed;  // oldest first, at most 8
};

// The compact text written to `state.json`.
std::string bundle_state_json(const BundleState& state);
// The text of `state.json` as the reader accepts it.
Result<BundleState> parse_bundle_state(std::string_view text);

// The record on disk; the empty state when there is none.
Result<BundleState> read_bundle_state(const std::filesystem::path& bundles_folder);
// read_bundle_state, or the empty state after every downloaded bundle was removed.
BundleState load_bundle_state(BundleManager& manager);
// Never fails towards the caller: a failure is noted.
void save_bundle_state(BundleManager& manager, const BundleState& state);
// Deletes every file of the bundles folder that the state does not name,
// except the archive a download is storing. The caller holds the state lock.
void prune_bundle_files(BundleManager& manager, const BundleState& state);

// "{}.zip" with the id, in the folder.
std::filesystem::path bundle_archive_path(const std::filesystem::path& bundles_folder,
                                          std::string_view id);

// 64 characters, each '0'..'9' or 'a'..'f'.
bool is_bundle_id(std::string_view id);

// The first 12 characters of an id (the whole id when shorter).
std::string short_id(std::string_view id);

}  // namespace corvane
