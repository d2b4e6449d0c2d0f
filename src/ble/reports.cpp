/*
 * Decides what the scan reports to the page, and keeps recent sightings for finding a device that
 * changed address. ReportThrottle keeps, for each id, the report last sent, when it was sent, and
 * at most one newer report held back. offer sends a report or holds it back, and a later flush
 * sends the held reports that have waited out the interval.
 */
#include "ble/reports.hpp"

#include <algorithm>

namespace corvane {

bool ReportThrottle::interval_passed(const Seen& seen, BleClock::time_point now) const {
    // A clock that went back counts as no time passed.
    if (now < seen.sent_at) return interval_ <= BleClock::duration::zero();
    return now - seen.sent_at >= interval_;
}

std::optional<DeviceReport> ReportThrottle::offer(const std::string& id, const DeviceReport& report,
                                                  BleClock::time_point now) {
    auto it = seen_.find(id);
    if (it == seen_.end()) {
        // A device not seen before is reported at once, and its interval starts now.
        seen_.emplace(id, Seen{report, std::nullopt, now});
        return report;
    }
    Seen& seen = it->second;
    if (seen.report == report) {
        // Changed and changed back: what the page has is current again.
        seen.pending.reset();
        return std::nullopt;
    }
    // Example with one second: a report sent at t=0 and a change at t=0.4 is held as pending;
    // flush at t=1.0 or later sends it.
    if (interval_passed(seen, now)) {
        seen.report = report;
        seen.pending.reset();
        seen.sent_at = now;
        return report;
    }
    // Only the newest held-back report is kept; an earlier pending one is replaced.
    seen.pending = report;
    return std::nullopt;
}

std::vector<std::pair<std::string, DeviceReport>> ReportThrottle::flush(BleClock::time_point now) {
    std::vector<std::pair<std::string, DeviceReport>> out;
    for (auto& [id, seen] : seen_) {  // std::map: already in ascending byte order of ids
        if (!seen.pending || !interval_passed(seen, now)) continue;
        seen.report = std::move(*seen.pending);
        seen.pending.reset();
        seen.sent_at = now;
        out.emplace_back(id, seen.report);
    }
    return out;
}

std::vector<std::string> sighting_names(const std::optional<std::string>& name,
                                        const std::optional<std::string>& advertised) {
    std::vector<std::string> names;
    if (name && !name->empty()) names.push_back(*name);
    // Example: name "Tag" with advertised "Tag" gives ["Tag"]; no name with advertised "X" gives
    // ["X"].
    if (advertised && !advertised->empty() && (!name || *advertised != *name))
        names.push_back(*advertised);
    return names;
}

void Sightings::record(BleSighting sighting, BleClock::time_point now) {
    std::erase_if(seen_, [&](const auto& kv) {
        // min keeps a timestamp later than now from giving a negative age; such an entry counts as
        // fresh and is kept.
        auto seen_at = std::min(kv.second.seen_at, now);
        return now - seen_at >= kKeep;
    });
    auto address = sighting.address;
    // One entry per address: a newer sighting replaces the older one and resets its time.
    seen_[address] = Entry{std::move(sighting), now};
}

std::vector<BleSighting> Sightings::since(BleClock::time_point since) const {
    std::vector<BleSighting> out;
    for (const auto& [address, entry] : seen_)
        if (entry.seen_at >= since) out.push_back(entry.sighting);
    return out;
}

std::optional<BtAddress> pick_moved_device(const std::vector<BleSighting>& sightings,
                                           const std::vector<BtAddress>& own, const BtAddress& dial,
                                           const std::string& name) {
    auto is_own = [&](const BtAddress& a) {
        return std::find(own.begin(), own.end(), a) != own.end();
    };
    for (const auto& s : sightings)
        if (is_own(s.address) && s.address != dial) return s.address;
    if (name.empty()) return std::nullopt;
    // When the dial address itself was seen, no match by name is tried.
    for (const auto& s : sightings)
        if (s.address == dial) return std::nullopt;
    const BleSighting* match = nullptr;
    size_t count = 0;
    for (const auto& s : sightings) {
        if (is_own(s.address)) continue;
        if (std::find(s.names.begin(), s.names.end(), name) == s.names.end()) continue;
        match = &s;
        ++count;
    }
    // The name must match exactly one sighting that is not from an own address, and it must be
    // random; two such devices with the name give nothing.
    if (count == 1 && match->random) return match->address;
    return std::nullopt;
}

}  // namespace corvane
