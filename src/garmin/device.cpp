/*
 * Speaks the Garmin USB protocol on the device thread: a start handshake, then a loop that reads
 * packets and turns product, satellite and position records into events. read_garmin_packets
 * gathers interrupt data and, when a data-available notice is among it, follows with bulk reads.
 * write_garmin_packet ends transfers that fill whole USB packets with an empty write.
 * run_garmin_device reports the start result through the start signal and runs the session only
 * when that send gets through. It unfiles the link before telling the page it closed.
 */
#include "garmin/device.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"

namespace corvane::garmin {
namespace {

constexpr int kStartTries = 10;
constexpr size_t kInterruptChunk = 64;
constexpr size_t kBulkChunk = 4096;

Error read_failed(const std::string& why) {
    return fail(fmt::format("read from the Garmin failed: {}", why));
}

bool is_application(const GarminPacket& p) {
    return p.type == kApplication;
}

// The device thread's own state besides the link.
class DeviceSession {
  public:
    DeviceSession(std::shared_ptr<GarminLink> link, uint32_t id, EventSink& events,
                  std::function<std::chrono::steady_clock::time_point()> now)
        : link_(std::move(link)), id_(id), events_(events), now_(std::move(now)) {}

    Result<void> start() {
        const Bytes request = garmin_packet(kUsbLayer, kStartRequest);
        // Up to kStartTries rounds of request and read; a round ends early when any application
        // packet or a start acknowledgement arrives.
        for (int i = 0; i < kStartTries; ++i) {
            CORVANE_TRY_VOID(write(request));
            auto packets = read_garmin_packets(*link_->handle);
            // Checked before the read result, so a read broken by a close reports closing rather
            // than the read error.
            if (link_->closed.load()) return fail("closed while it was opening");
            if (!packets) return std::move(packets).take_error();
            for (const auto& p : *packets)
                if (is_application(p) || (p.type == kUsbLayer && p.id == kStartAck)) return ok();
        }
        return fail("the Garmin did not start a session");
    }

    // Runs until the link is closed (nothing) or the device fails (its text).
    std::optional<std::string> run() {
        if (auto r = write(garmin_packet(kApplication, kProductRequest)); !r) return r.error();
        if (auto r = write(garmin_command(kStartPvt)); !r) return r.error();
        while (!link_->closed.load()) {
            auto packets = read_garmin_packets(*link_->handle);
            if (!packets) {
                if (link_->closed.load()) break;
                return packets.error();
            }
            for (const auto& p : *packets)
                handle(p);
        }
        (void)write(garmin_command(kStopPvt));
        return std::nullopt;
    }

  private:
    Result<void> write(std::span<const uint8_t> bytes) {
        return write_garmin_packet(*link_->handle, link_->packet_size, bytes);
    }

    void handle(const GarminPacket& p) {
        if (p.type != kApplication) return;
        if (p.id == kProductData) {
            if (auto text = product_text(p.data))
                events_.emit("garmin-device", {{"id", id_}, {"product", *text}});
        } else if (p.id == kSatelliteData) {
            if (auto used = satellites_used(p.data)) {
                satellites_ = *used;
                satellites_at_ = now_();
                satellites_seen_ = true;
            }
        } else if (p.id == kPvtData) {
            if (auto pvt = parse_pvt(p.data)) {
                const std::string text = nmea_text(*pvt, fresh_satellites());
                events_.emit(
                    "garmin-data",
                    {{"id", id_},
                     {"data", encode_base64(std::span(reinterpret_cast<const uint8_t*>(text.data()),
                                                      text.size()))}});
            }
        }
    }

    std::optional<uint32_t> fresh_satellites() const {
        // A count is fresh up to 4 whole seconds old: one 4.9 s old truncates to 4 and is used,
        // one 5 s old is not.
        if (!satellites_seen_) return std::nullopt;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now_() - satellites_at_);
        if (age.count() > 4) return std::nullopt;
        return satellites_;
    }

    std::shared_ptr<GarminLink> link_;
    const uint32_t id_;
    EventSink& events_;
    const std::function<std::chrono::steady_clock::time_point()> now_;
    uint32_t satellites_ = 0;
    bool satellites_seen_ = false;
    std::chrono::steady_clock::time_point satellites_at_{};
};

}  // namespace

Result<void> write_garmin_packet(GarminTransport& handle, uint32_t packet_size,
                                 std::span<const uint8_t> bytes) {
    if (auto r = handle.write(bytes); !r)
        return fail(fmt::format("write to the Garmin failed: {}", r.error()));
    // For packet_size 64, a 64- or 128-byte write is followed by a zero-length one, while 70 bytes
    // needs none; a size of 0 never adds it.
    if (packet_size != 0 && bytes.size() % packet_size == 0) {
        if (auto r = handle.write({}); !r)
            return fail(fmt::format("write to the Garmin failed: {}", r.error()));
    }
    return ok();
}

Result<std::vector<GarminPacket>> read_garmin_packets(GarminTransport& handle) {
    Bytes collected;
    uint8_t chunk[kInterruptChunk];
    for (;;) {
        auto n = handle.read_interrupt(chunk);
        if (!n) return read_failed(n.error());
        // Reads continue while a full 64-byte chunk comes back; a shorter read marks the end of
        // the interrupt data.
        const size_t got = std::min(*n, sizeof chunk);
        collected.insert(collected.end(), chunk, chunk + got);
        if (got != sizeof chunk) break;
    }
    auto packets = parse_garmin_packets(collected);
    const auto notice = [](const GarminPacket& p) {
        return p.type == kUsbLayer && p.id == kDataAvailable;
    };
    // Data-available notices are dropped from the result; if none was found, no bulk read is made.
    if (std::erase_if(packets, notice) == 0) return packets;
    std::vector<uint8_t> bulk(kBulkChunk);
    for (;;) {
        auto n = handle.read_bulk(bulk);
        if (!n) return read_failed(n.error());
        const size_t got = std::min(*n, bulk.size());
        // Bulk packets are appended after the interrupt ones, keeping arrival order; a read
        // shorter than 4096 bytes ends it.
        parse_garmin_packets_into(std::span(bulk.data(), got), packets);
        if (got != bulk.size()) break;
    }
    return packets;
}

void run_garmin_device(StartSignal start, std::shared_ptr<GarminLink> link, uint32_t id,
                       std::shared_ptr<GarminRegistry> registry, EventSink& events) {
    std::optional<std::optional<std::string>> ended;  // set once the device started
    {
        DeviceSession session(link, id, events, registry->now);
        auto started = session.start();
        if (!started) {
            // Gone from the registry before garmin_open hears of the failure.
            remove_garmin_link(*registry, id, link);
            (void)start.try_send(std::move(started));
        } else if (start.try_send(ok()) == SendStatus::Sent) {
            // Only a start delivered to a waiting garmin_open runs the session; when the send is
            // refused, ended stays empty and no garmin-closed event is emitted.
            start.reset();
            ended = session.run();
        }
        start.reset();
    }
    // Removal matches the filed pointer as well as the id, so it only unfiles this link; after a
    // failed start it finds nothing left to remove.
    remove_garmin_link(*registry, id, link);
    link.reset();
    // garmin-closed carries error null for a normal close, or the failure text from run.
    if (ended) {
        nlohmann::ordered_json error = nullptr;
        if (*ended) error = **ended;
        events.emit("garmin-closed", {{"id", id}, {"error", error}});
    }
}

}  // namespace corvane::garmin
