#pragma once
// The bundle commands' managed object: where the bundles live, the key they
// are checked with, what is served, the offer the last check kept for the
// download, the last sign of life of an unconfirmed bundle and the lock that
// serialises all work on `state.json`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "update/feed_http.hpp"
#include "update/served_bundle.hpp"
#include "update/updater_key.hpp"

namespace corvane {

// A bundle the feed offers.
struct Offer {
    std::string id;
    std::string fingerprint;
    uint64_t built = 0;
    std::optional<std::string> notes;
    std::string url;
    uint64_t size = 0;
    std::string signature;
};

// The feeds' time-outs in whole seconds; tests shorten them.
struct FeedTimes {
    long check = 30;
    long start = 5;  // the question at start
    long start_deadline = 6;
    long download = 900;
    // How long an unconfirmed bundle may stay silent while it is served.
    std::chrono::seconds silence{45};
};

struct BundleManager {
    std::filesystem::path bundles_folder;
    std::filesystem::path update_folder;  // for the journal
    std::string public_key;               // minisign public key text
    std::shared_ptr<ServedBundle> served;
    std::string fingerprint;  // HOST_FINGERPRINT unless a test says otherwise
    FeedClientOptions http;
    FeedTimes times;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;

    // What the last successful bundle_check left for bundle_download.
    std::mutex offer_lock;
    std::string kept_feed;
    std::optional<Offer> kept_offer;
    bool downloading = false;
    // The bundle whose archive a download stores before the record names it
    // (under offer_lock); a prune, which holds offer_lock while it deletes,
    // leaves that archive and its ".part" alone.
    std::optional<std::string> storing;

    std::mutex life_lock;
    std::chrono::steady_clock::time_point last_sign_of_life = std::chrono::steady_clock::now();

    std::mutex state_lock;  // held for all `state.json` work, taken before the others
    // Raised at quit: a feed question or download still running ends at once.
    std::stop_source stopping;

    void mark_alive() {
        auto t = now();
        std::lock_guard lock(life_lock);
        if (t > last_sign_of_life) last_sign_of_life = t;
    }
    // A build without the maker's key trusts no bundle and asks no feed.
    bool enabled() const { return has_updater_key(public_key); }
    std::chrono::steady_clock::time_point last_alive() {
        std::lock_guard lock(life_lock);
        return last_sign_of_life;
    }
};

// Registered before start-up to adjust the bundle machinery once it is made
// (tests: the key, the CA file, the time-outs).
struct BundleManagerSetup {
    std::function<void(BundleManager&)> adjust;
};

}  // namespace corvane
