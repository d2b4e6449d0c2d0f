// Device bytes of any shape: the packet parser and every record reader stay
// within bounds, and what they give back is consistent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "garmin/protocol.hpp"

using namespace corvane::garmin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto packets = parse_garmin_packets(bytes);
    size_t used = 0;
    for (const auto& p : packets) {
        if (p.data.size() > kMaxDataSize) std::abort();
        used += kHeaderSize + p.data.size();
        // Each packet written again parses back to itself.
        const auto again = parse_garmin_packets(garmin_packet(p.type, p.id, p.data));
        if (again.size() != 1 || again[0].data != p.data || again[0].id != p.id) std::abort();
        (void)product_text(p.data);
        (void)satellites_used(p.data);
        if (auto pvt = parse_pvt(p.data)) {
            const std::string text =
                nmea_text(*pvt, p.id & 1 ? std::optional<uint32_t>(p.id) : std::nullopt);
            if (text.size() < 5 || text.substr(text.size() - 2) != "\r\n") std::abort();
        }
    }
    if (used > size) std::abort();
    // The whole input read as one record too, so that every field value is reached.
    if (auto pvt = parse_pvt(bytes)) (void)nmea_text(*pvt, 3);
    return 0;
}
