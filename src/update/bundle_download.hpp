#pragma once
// bundle_download: fetches the offer the last bundle_check kept, with
// "bundle-progress" events, checks it completely, stores it and records it
// as the waiting bundle.

#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include <corvane/result.hpp>
#include "core/base64.hpp"
#include "core/event_sink.hpp"
#include "core/progress_throttle.hpp"
#include "update/bundle_manager.hpp"

namespace corvane {

// The largest archive accepted, announced or received.
inline constexpr uint64_t kMaxBundleBytes = 62914560;

// The archive against the offer, this host and the built-in bundle; then stored.
Result<void> verify_downloaded_bundle(Bytes bytes, const Offer& offer, BundleManager& manager);

// Blocking: run it on the blocking pool. Answers BundleStatus.
Result<nlohmann::ordered_json> bundle_download(BundleManager& manager, EventSink& events);

}  // namespace corvane
