#pragma once
// The Garmin USB packet format and the NMEA 0183 text made from position
// records. Pure: no device, no clock, no threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::garmin {

using Bytes = std::vector<uint8_t>;

// Packet types and the ids the device thread speaks.
inline constexpr uint8_t kUsbLayer = 0;
inline constexpr uint8_t kApplication = 20;
inline constexpr uint16_t kStartRequest = 5;
inline constexpr uint16_t kStartAck = 6;
inline constexpr uint16_t kDataAvailable = 2;
inline constexpr uint16_t kProductRequest = 254;
inline constexpr uint16_t kProductData = 255;
inline constexpr uint16_t kCommand = 10;
inline constexpr uint16_t kSatelliteData = 114;
inline constexpr uint16_t kPvtData = 51;
inline constexpr uint16_t kStartPvt = 49;
inline constexpr uint16_t kStopPvt = 50;

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kMaxDataSize = 65536;

struct GarminPacket {
    uint8_t type = 0;
    uint16_t id = 0;
    Bytes data;
};

// The 12-byte header (little-endian) followed by the data.
Bytes garmin_packet(uint8_t type, uint16_t id, std::span<const uint8_t> data = {});

// A command packet: type 20, id 10, the command as a u16.
Bytes garmin_command(uint16_t command);

// Whole packets in order; an oversized or cut header ends the parse and the rest is dropped.
std::vector<GarminPacket> parse_garmin_packets(std::span<const uint8_t> bytes);

// Appends the packets of `bytes` to `out`.
void parse_garmin_packets_into(std::span<const uint8_t> bytes, std::vector<GarminPacket>& out);

struct PvtRecord {
    float alt = 0;
    float epe = 0;
    float eph = 0;
    float epv = 0;
    uint16_t fix = 0;
    double tow = 0;
    double lat = 0;  // radians
    double lon = 0;  // radians
    float east = 0;
    float north = 0;
    float up = 0;
    float msl_hght = 0;
    int16_t leap = 0;
    uint32_t wn_days = 0;
};

inline constexpr size_t kPvtSize = 64;

// Nothing when the data is shorter than a record; longer data is cut.
std::optional<PvtRecord> parse_pvt(std::span<const uint8_t> data);

// The record's bytes, for tests and the fuzz target.
Bytes pvt_bytes(const PvtRecord& pvt);

// Satellites used in the solution, or nothing for data of a wrong length.
std::optional<uint32_t> satellites_used(std::span<const uint8_t> data);

// The receiver's name for the page, or nothing for a record of 3 bytes or less.
std::optional<std::string> product_text(std::span<const uint8_t> data);

// Appends "$body*XX\r\n".
void nmea_checksum_line(std::string& text, std::string_view body);

// An angle of degrees as NMEA degrees and minutes, the degrees padded to `width`.
std::string nmea_degrees(double angle, int width);

struct NmeaClock {
    std::string time;  // hhmmss.ss, or empty
    std::string date;  // ddmmyy, or empty
};

// UTC time and date of a record (GPS week days, time of week, leap seconds).
NmeaClock nmea_clock(double tow, uint32_t wn_days, int16_t leap);

// The sentences of one position record. `satellites` is the used count
// when a satellite record is fresh, else nothing.
std::string nmea_text(const PvtRecord& pvt, std::optional<uint32_t> satellites);

}  // namespace corvane::garmin
