#pragma once
// The device thread of one Garmin link: starts the USB session, asks for the
// product and for position records, and hands each position to the page as
// NMEA text until the link is closed or the device fails.

#include <memory>

#include <corvane/result.hpp>
#include "core/channel.hpp"
#include "core/event_sink.hpp"
#include "garmin/link.hpp"
#include "garmin/protocol.hpp"

namespace corvane::garmin {

using StartSignal = Sender<Result<void>>;

// Writes the bytes, and a zero-length packet when they fill whole USB packets.
Result<void> write_garmin_packet(GarminTransport& handle, uint32_t packet_size,
                                 std::span<const uint8_t> bytes);

// Interrupt data, then the bulk data it announces, as packets in order.
Result<std::vector<GarminPacket>> read_garmin_packets(GarminTransport& handle);

// The body of the thread "garmin-{id}". `registry` is where the link is filed.
void run_garmin_device(StartSignal start, std::shared_ptr<GarminLink> link, uint32_t id,
                       std::shared_ptr<GarminRegistry> registry, EventSink& events);

}  // namespace corvane::garmin
