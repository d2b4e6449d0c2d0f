/*
 * Builds and splits Garmin USB packets (a 12-byte little-endian header holding type, id and data
 * length, then the data), decodes position, satellite and product records, and turns a position
 * record into NMEA 0183 sentences. Packet parsing keeps whole packets and stops at the first
 * header that is cut or too large. nmea_text drives the output: nmea_clock turns GPS week days,
 * time of week and leap seconds into UTC text through civil_from_days, nmea_degrees formats the
 * angles, and nmea_checksum_line wraps each body. Nothing here holds state between calls.
 */
#include "garmin/protocol.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <corvane/numeric.hpp>

#include "core/utf8.hpp"

namespace corvane::garmin {
namespace {

// Latitude and longitude arrive in radians; multiplying by this gives degrees.
constexpr double kDegreesPerRadian = 57.29577951308232;
// Dividing metres per second by this gives knots: 10 m/s becomes 19.44 knots.
constexpr double kMetresPerSecondPerKnot = 0.5144444444444445;
constexpr double kSqrt2 = 1.4142135623730951;
// 1989-12-31 (the day before GPS week 0's first full day) less 1970-01-01, in seconds.
constexpr double kGpsDayZero = 631065600.0;
constexpr int64_t kHundredthsPerDay = 8640000;

// Builds the value low byte first, so bytes 34 12 give 0x1234; the caller keeps at + size within
// the span.
uint64_t read_le(std::span<const uint8_t> data, size_t at, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i)
        v |= static_cast<uint64_t>(data[at + i]) << (8 * i);
    return v;
}

// Appends the low `size` bytes of v, low byte first; higher bytes are dropped.
void write_le(Bytes& out, uint64_t v, size_t size) {
    for (size_t i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reinterprets the four bytes' bits as a float, with no numeric conversion.
float read_f32(std::span<const uint8_t> d, size_t at) {
    return std::bit_cast<float>(static_cast<uint32_t>(read_le(d, at, 4)));
}
double read_f64(std::span<const uint8_t> d, size_t at) {
    return std::bit_cast<double>(read_le(d, at, 8));
}

bool finite_positive(double v) {
    return std::isfinite(v) && v > 0;
}

// Rounds toward negative infinity, where / rounds toward zero: floor_div(-7, 2) is -4, not -3, so
// a negative count maps to the earlier day.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The result takes the sign of b: floor_mod(-7, 2) is 1, which keeps a time of day in range.
int64_t floor_mod(int64_t a, int64_t b) {
    return a - floor_div(a, b) * b;
}

// A calendar date; month runs 1 to 12 and day 1 to 31.
struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's algorithm).
Civil civil_from_days(int64_t z) {
    // Traced: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, so 1 January 1970; the
    // year counts from March, which is why January and February add one.
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Unicode white space at either end, as the product text is trimmed.
bool is_space_at(std::string_view s, size_t at, size_t& len) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
        len = 1;
        return true;
    }
    static constexpr std::string_view wide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                                "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                                "\u2029", "\u202f", "\u205f", "\u3000"};
    for (auto w : wide)
        if (s.substr(at, w.size()) == w) {
            len = w.size();
            return true;
        }
    return false;
}

// The back end steps over continuation bytes (10xxxxxx) to the last character's lead byte, then
// stops unless a white-space character starts there and ends exactly at `end`. For "GPS" followed
// by c2 a0, first lands on c2, len is 2, and the result is "GPS".
std::string trim_space(std::string s) {
    size_t start = 0, len = 0;
    while (start < s.size() && is_space_at(s, start, len))
        start += len;
    size_t end = s.size();
    while (end > start) {
        // Step back to the first byte of the last character.
        size_t first = end - 1;
        while (first > start && (static_cast<unsigned char>(s[first]) & 0xc0) == 0x80)
            --first;
        if (!is_space_at(s, first, len) || first + len != end) break;
        end = first;
    }
    return s.substr(start, end - start);
}

}  // namespace

// Byte 0 is the type, bytes 4 and 5 the id, bytes 8 to 11 the data length, and the other header
// bytes are zero. garmin_command(49) gives 20 0 0 0 10 0 0 0 2 0 0 0 49 0.
Bytes garmin_packet(uint8_t type, uint16_t id, std::span<const uint8_t> data) {
    Bytes out;
    out.reserve(kHeaderSize + data.size());
    out.push_back(type);
    out.insert(out.end(), 3, 0);
    write_le(out, id, 2);
    out.insert(out.end(), 2, 0);
    write_le(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes garmin_command(uint16_t command) {
    const uint8_t data[2] = {static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8)};
    return garmin_packet(kApplication, kCommand, data);
}

// Packets already appended stay in `out` when a later header stops the parse. A header declaring 4
// data bytes with only 2 left appends nothing for it. `at` never passes bytes.size(), so the
// subtraction cannot wrap.
void parse_garmin_packets_into(std::span<const uint8_t> bytes, std::vector<GarminPacket>& out) {
    size_t at = 0;
    while (bytes.size() - at >= kHeaderSize) {
        const auto size = static_cast<uint32_t>(read_le(bytes, at + 8, 4));
        const size_t left = bytes.size() - at - kHeaderSize;
        if (size > kMaxDataSize || size > left) return;
        GarminPacket p;
        p.type = bytes[at];
        p.id = static_cast<uint16_t>(read_le(bytes, at + 4, 2));
        const auto* data = bytes.data() + at + kHeaderSize;
        p.data.assign(data, data + size);
        out.push_back(std::move(p));
        at += kHeaderSize + size;
    }
}

std::vector<GarminPacket> parse_garmin_packets(std::span<const uint8_t> bytes) {
    std::vector<GarminPacket> out;
    parse_garmin_packets_into(bytes, out);
    return out;
}

// The fields are packed, so doubles sit at unaligned offsets such as 18 and are read bytewise;
// bytes past kPvtSize are ignored.
std::optional<PvtRecord> parse_pvt(std::span<const uint8_t> d) {
    if (d.size() < kPvtSize) return std::nullopt;
    PvtRecord r;
    r.alt = read_f32(d, 0);
    r.epe = read_f32(d, 4);
    r.eph = read_f32(d, 8);
    r.epv = read_f32(d, 12);
    r.fix = static_cast<uint16_t>(read_le(d, 16, 2));
    r.tow = read_f64(d, 18);
    r.lat = read_f64(d, 26);
    r.lon = read_f64(d, 34);
    r.east = read_f32(d, 42);
    r.north = read_f32(d, 46);
    r.up = read_f32(d, 50);
    r.msl_hght = read_f32(d, 54);
    // Read as unsigned and then made signed, so ff ff gives -1.
    r.leap = static_cast<int16_t>(static_cast<uint16_t>(read_le(d, 58, 2)));
    r.wn_days = static_cast<uint32_t>(read_le(d, 60, 4));
    return r;
}

// Writes the fields in parse_pvt's order and offsets, giving exactly kPvtSize bytes.
Bytes pvt_bytes(const PvtRecord& r) {
    Bytes out;
    auto f32 = [&](float v) { write_le(out, std::bit_cast<uint32_t>(v), 4); };
    auto f64 = [&](double v) { write_le(out, std::bit_cast<uint64_t>(v), 8); };
    f32(r.alt);
    f32(r.epe);
    f32(r.eph);
    f32(r.epv);
    write_le(out, r.fix, 2);
    f64(r.tow);
    f64(r.lat);
    f64(r.lon);
    f32(r.east);
    f32(r.north);
    f32(r.up);
    f32(r.msl_hght);
    write_le(out, static_cast<uint16_t>(r.leap), 2);
    write_le(out, r.wn_days, 4);
    return out;
}

// The data is whole 7-byte satellite entries; the last byte of each entry (offset 6, 13 and so on)
// has bit 0x04 set when the satellite is used. Entries flagged 0x04 and 0x00 give 1.
std::optional<uint32_t> satellites_used(std::span<const uint8_t> data) {
    if (data.size() <= 6 || data.size() % 7 != 0) return std::nullopt;
    uint32_t used = 0;
    for (size_t at = 6; at < data.size(); at += 7)
        used += (data[at] & 4) != 0;
    return used;
}

// Bytes 0 and 1 hold the product id, 2 and 3 a signed version, and the rest a description cut at
// its first NUL. A description that trims to nothing becomes "product N". Version 350 adds ",
// software 3.50" unless the text already says "version"; a version of 0 or less adds nothing.
std::optional<std::string> product_text(std::span<const uint8_t> data) {
    if (data.size() <= 3) return std::nullopt;
    const auto product_id = static_cast<uint16_t>(read_le(data, 0, 2));
    const auto version = static_cast<int16_t>(static_cast<uint16_t>(read_le(data, 2, 2)));
    std::string_view description;
    if (data.size() > 4) {
        description =
            std::string_view(reinterpret_cast<const char*>(data.data()) + 4, data.size() - 4);
        description = description.substr(0, description.find('\0'));
    }
    std::string text = trim_space(utf8_lossy(description));
    if (text.empty()) text = fmt::format("product {}", product_id);
    std::string lower = text;
    // Lowers ASCII letters only, byte by byte, so UTF-8 sequences are left as they are.
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (version >= 1 && lower.find("version") == std::string::npos)
        text = fmt::format("{}, software {}.{:02}", text, version / 100, version % 100);
    return text;
}

// The checksum is the XOR of every body byte, printed as two uppercase hex digits after the star.
void nmea_checksum_line(std::string& text, std::string_view body) {
    uint8_t sum = 0;
    for (char c : body)
        sum ^= static_cast<uint8_t>(c);
    fmt::format_to(std::back_inserter(text), "${}*{:02X}\r\n", body, sum);
}

// Rounds to hundred-thousandths of a minute: 12.5 gives n = 75000000, so degrees 12, minutes 30
// and "1230.00000" at width 2. The caller passes a non-negative angle and gives the sign as N/S or
// E/W.
std::string nmea_degrees(double angle, int width) {
    const auto n = saturating_round<int64_t>(angle * 60.0 * 100000.0);
    return fmt::format("{:0{}}{:02}.{:05}", n / 6000000, width, (n % 6000000) / 100000, n % 100000);
}

// Gives empty time and date when the week days are zero or the time of week is not finite or is
// negative. For wn_days 1, tow 3600.5 and leap 18, seconds land 3582.5 past the start of 1 January
// 1990, giving "005942.50" and "010190".
NmeaClock nmea_clock(double tow, uint32_t wn_days, int16_t leap) {
    if (wn_days == 0 || !std::isfinite(tow) || tow < 0) return {};
    const double seconds = tow + (static_cast<double>(wn_days) * 86400.0 + kGpsDayZero) - leap;
    const auto t = saturating_round<int64_t>(seconds * 100.0);
    const int64_t tod = floor_mod(t, kHundredthsPerDay);
    const Civil c = civil_from_days(floor_div(t, kHundredthsPerDay));
    return {fmt::format("{:02}{:02}{:02}.{:02}", tod / 360000, tod / 6000 % 60, tod / 100 % 60,
                        tod % 100),
            fmt::format("{:02}{:02}{:02}", c.day, c.month, floor_mod(c.year, 100))};
}

// Fix values 2 to 5 with finite coordinates count as a position; anything else gives only no-fix
// GSA, GGA and RMC sentences carrying the clock. Otherwise the output is GST when eph is usable,
// then GSA, GGA and RMC.
std::string nmea_text(const PvtRecord& r, std::optional<uint32_t> satellites) {
    const NmeaClock clock = nmea_clock(r.tow, r.wn_days, r.leap);
    std::string out;
    if (!std::isfinite(r.lat) || !std::isfinite(r.lon) || r.fix < 2 || r.fix > 5) {
        nmea_checksum_line(out, "GPGSA,A,1,,,,,,,,,,,,,,,");
        nmea_checksum_line(out, fmt::format("GPGGA,{},,,,,0,,,,,,,,", clock.time));
        nmea_checksum_line(out, fmt::format("GPRMC,{},V,,,,,,,{},,,N", clock.time, clock.date));
        return out;
    }
    const bool three_d = r.fix == 3 || r.fix == 5;
    const bool differential = r.fix == 4 || r.fix == 5;

    const double eph = r.eph;
    if (finite_positive(eph)) {
        // Half of eph spread over two axes: eph 10 gives 3.5355, printed "3.5" for both latitude
        // and longitude; vertical error is half of epv, or empty.
        const double sigma = eph * 0.5 / kSqrt2;
        const double epv = r.epv;
        const std::string vertical = finite_positive(epv) ? fmt::format("{:.1f}", epv * 0.5) : "";
        nmea_checksum_line(
            out, fmt::format("GPGST,{},,,,,{:.1f},{:.1f},{}", clock.time, sigma, sigma, vertical));
    }
    nmea_checksum_line(out, fmt::format("GPGSA,A,{},,,,,,,,,,,,,,,", three_d ? 3 : 2));

    const double lat_deg = r.lat * kDegreesPerRadian;
    const double lon_deg = r.lon * kDegreesPerRadian;
    const std::string lat = nmea_degrees(std::fabs(lat_deg), 2);
    const std::string lon = nmea_degrees(std::fabs(lon_deg), 3);
    // Hemispheres come from the signs of the radians, since the angles were formatted without
    // sign.
    const char* ns = r.lat < 0 ? "S" : "N";
    const char* ew = r.lon < 0 ? "W" : "E";
    const std::string sats = satellites ? fmt::format("{:02}", *satellites) : "";
    std::string altitude, separation;
    const double alt = r.alt, msl = r.msl_hght;
    // Altitude and geoid separation appear only with a 3D fix: alt 100 and msl_hght -20 give
    // "80.0" and "20.0".
    if (three_d && std::isfinite(alt) && std::isfinite(msl)) {
        altitude = fmt::format("{:.1f}", alt + msl);
        separation = fmt::format("{:.1f}", -msl);
    }
    nmea_checksum_line(
        out, fmt::format("GPGGA,{},{},{},{},{},{},{},,{},M,{},M,,", clock.time, lat, ns, lon, ew,
                         differential ? 2 : 1, sats, altitude, separation));

    std::string speed, course;
    const double east = r.east, north = r.north;
    if (std::isfinite(east) && std::isfinite(north)) {
        // Course is measured clockwise from north and wrapped into 0 to 360: east -1 and north 0
        // give -90, printed "270.0".
        speed = fmt::format("{:.2f}", std::hypot(east, north) / kMetresPerSecondPerKnot);
        double c = std::fmod(std::atan2(east, north) * kDegreesPerRadian, 360.0);
        if (c < 0) c += 360.0;
        course = fmt::format("{:.1f}", c);
    }
    nmea_checksum_line(
        out, fmt::format("GPRMC,{},A,{},{},{},{},{},{},{},,,{}", clock.time, lat, ns, lon, ew,
                         speed, course, clock.date, differential ? "D" : "A"));
    return out;
}

}  // namespace corvane::garmin
