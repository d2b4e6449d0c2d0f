#pragma once
// What the scan tells the page about each device, at most once a second per
// device, and the recent sightings by which a device that moved is followed.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serial/names.hpp"

namespace corvane {

using BleClock = std::chrono::steady_clock;

struct DeviceReport {
    std::string name;
    std::vector<std::string> services;  // UUID texts, sorted, no duplicates
    int16_t rssi = 0;
    friend bool operator==(const DeviceReport&, const DeviceReport&) = default;
};

// The devices reported during the current scan and the reports held back.
class ReportThrottle {
  public:
    explicit ReportThrottle(BleClock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}

    // The report to send now for this device, or nothing (unchanged, or held back).
    std::optional<DeviceReport> offer(const std::string& id, const DeviceReport& report,
                                      BleClock::time_point now);

    // Held-back reports whose interval has passed, sorted by id; they count as sent now.
    std::vector<std::pair<std::string, DeviceReport>> flush(BleClock::time_point now);

    // Forgets every device, so each is reported afresh.
    void clear() { seen_.clear(); }

  private:
    struct Seen {
        DeviceReport report;
        std::optional<DeviceReport> pending;
        BleClock::time_point sent_at;
    };
    bool interval_passed(const Seen& seen, BleClock::time_point now) const;

    BleClock::duration interval_;
    std::map<std::string, Seen> seen_;
};

struct BleSighting {
    std::vector<std::string> names;
    BtAddress address{};
    bool random = false;
};

// The device name, then the advertised name when it differs; blanks left out.
std::vector<std::string> sighting_names(const std::optional<std::string>& name,
                                        const std::optional<std::string>& advertised);

// Which names were advertised from which address in the last minute.
class Sightings {
  public:
    static constexpr auto kKeep = std::chrono::seconds(60);

    // Drops sightings a minute old or older, then records this one as seen now.
    void record(BleSighting sighting, BleClock::time_point now);

    // The sightings seen at or after `since`.
    std::vector<BleSighting> since(BleClock::time_point since) const;

    size_t size() const { return seen_.size(); }

  private:
    struct Entry {
        BleSighting sighting;
        BleClock::time_point seen_at;
    };
    std::map<BtAddress, Entry> seen_;
};

// Where to dial a device that is not at its dial address: back at one of its
// own addresses, or the one random-address device advertising `name`.
std::optional<BtAddress> pick_moved_device(const std::vector<BleSighting>& sightings,
                                           const std::vector<BtAddress>& own, const BtAddress& dial,
                                           const std::string& name);

}  // namespace corvane
