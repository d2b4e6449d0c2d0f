#pragma once
// The bundle feed: its address, the question and its answer, and the
// decision bundle_check makes from it.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include <corvane/result.hpp>
#include "update/bundle_manager.hpp"
#include "update/feed_http.hpp"

namespace corvane {

// Trimmed, every trailing '/' removed, http:// or https://, no query or fragment.
Result<std::string> check_feed_base_url(std::string_view text);

// "{base}/api/desktop/bundle/linux/{fingerprint}", with "?running={id}" while a bundle runs.
Result<std::string> bundle_feed_url(std::string_view base, const std::string& fingerprint,
                                    const std::optional<std::string>& running);

// The feed's JSON answer; failure: the JSON reader's text.
Result<Offer> parse_offer(std::string_view text);

// An Offer, none (status 204), or a short failure text.
Result<std::optional<Offer>> fetch_bundle_offer(
    const FeedClientOptions& client, long seconds, const std::string& url,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    std::stop_token stop = {});

// The command: asks the feed, then decides what waits; answers BundleStatus.
Result<nlohmann::ordered_json> bundle_check(BundleManager& manager, std::string_view base_url);

}  // namespace corvane
