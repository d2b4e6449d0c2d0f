#pragma once
// Which bundle the window is served from, and keeping that safe: the choice
// at start, the switch on request, the health handshake of an unconfirmed
// bundle and its watch, and the status answered to the page.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "update/bundle_host.hpp"
#include "update/bundle_manager.hpp"
#include "update/bundle_state.hpp"

namespace corvane {

// Writes a line to the update journal.
void bundle_note(BundleManager& manager, const std::string& text);

void take_waiting_bundle(BundleState& state);
void abandon_current_bundle(BundleState& state);
// Serves current when it passes its checks, else falls back: previous, then built-in.
void load_current_bundle(BundleManager& manager, BundleState& state);

struct RunningBundle {
    std::optional<std::string> id;
    uint64_t built = 0;
    bool built_in = true;
};
RunningBundle running_bundle_info(BundleManager& manager);

nlohmann::ordered_json build_bundle_status(BundleManager& manager, const BundleState& state,
                                           bool download);

// Under the state lock; asks the feed about a waiting bundle. Gives the id to watch.
std::optional<std::string> choose_bundle_at_start(BundleManager& manager);

// The commands' bodies.
nlohmann::ordered_json bundle_status(BundleManager& manager);
void bundle_apply(const std::shared_ptr<BundleManager>& manager, const std::string& by,
                  BundleHost& host);
void bundle_confirm(BundleManager& manager);

// The watch of one unconfirmed bundle: start() marks it alive and gives the
// first sleep; wake() runs after each sleep and gives the next, or nothing
// when the watch ends (the bundle confirmed, was replaced, or was abandoned
// and the window reloaded).
class BundleWatch {
  public:
    BundleWatch(std::shared_ptr<BundleManager> manager, std::string id,
                std::function<void()> reload)
        : manager_(std::move(manager)), id_(std::move(id)), reload_(std::move(reload)) {}
    std::chrono::steady_clock::duration start();
    std::optional<std::chrono::steady_clock::duration> wake();

  private:
    std::chrono::steady_clock::duration remaining() const;
    bool still_watched();
    std::shared_ptr<BundleManager> manager_;
    std::string id_;
    std::function<void()> reload_;
};

// Runs a BundleWatch on the host's timer.
void spawn_bundle_watch(const std::shared_ptr<BundleManager>& manager, BundleHost& host,
                        const std::string& id);

}  // namespace corvane
