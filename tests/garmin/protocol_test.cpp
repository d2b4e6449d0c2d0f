// The packet format, the record readers and the NMEA text, on records built here.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "garmin/protocol.hpp"

namespace corvane::garmin {
namespace {

// NaN and infinity values stand for the missing or unusable numbers a receiver may report.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
// PvtRecord holds latitude and longitude in radians, so degree values are multiplied by this
// before they are stored.
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The sentence bodies of an NMEA text, after checking each line's frame and checksum.
std::vector<std::string> bodies(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        // Each sentence must end in CRLF. A missing terminator fails the test and stops the scan.
        const size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << text;
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        EXPECT_EQ(line.front(), '$') << line;
        const size_t star = line.rfind('*');
        // The checksum must be exactly two characters after the last '*'.
        EXPECT_EQ(star, line.size() - 3) << line;
        const std::string body = line.substr(1, star - 1);
        unsigned sum = 0;
        // The checksum is the XOR of every character between '$' and '*', compared as hexadecimal.
        for (unsigned char c : body)
            sum ^= c;
        EXPECT_EQ(std::stoul(line.substr(star + 1), nullptr, 16), sum) << line;
        out.push_back(body);
        at = end + 2;
    }
    return out;
}

// A 3D fix at 47°30' N 122°15' W on 2024-01-01 12:34:56.78 UTC.
PvtRecord fix3() {
    PvtRecord r;
    r.alt = 120;
    r.msl_hght = -20;
    r.eph = 10;
    r.epv = 8;
    r.fix = 3;
    r.tow = 131714.78;  // Monday 12:34:56.78 UTC plus 18 leap seconds
    r.wn_days = 12418;  // Sunday 2023-12-31
    r.leap = 18;
    r.lat = 47.5 * kRadiansPerDegree;
    r.lon = -122.25 * kRadiansPerDegree;
    r.east = 3;
    r.north = 4;
    return r;
}

// The header is 12 bytes: the type in byte 0, the id in bytes 4–5 and the data size in bytes 8–11,
// all little-endian, followed by the data.
TEST(GarminPacket, HeaderIsLittleEndianAndRoundTrips) {
    const Bytes data = {0x31, 0x00};
    const Bytes p = garmin_packet(kApplication, 0x1234, data);
    EXPECT_EQ(p, (Bytes{20, 0, 0, 0, 0x34, 0x12, 0, 0, 2, 0, 0, 0, 0x31, 0x00}));
    // A command is an application packet with id kCommand whose data is the command code.
    EXPECT_EQ(garmin_command(kStartPvt), garmin_packet(kApplication, kCommand, data));
    EXPECT_EQ(garmin_packet(kUsbLayer, kStartRequest), (Bytes{0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));

    Bytes two = garmin_packet(kUsbLayer, kStartAck, text_bytes("abcd"));
    const Bytes second = garmin_packet(kApplication, kPvtData);
    two.insert(two.end(), second.begin(), second.end());
    two[1] = 0xff;  // reserved bytes are ignored on reading
    two[6] = 0xee;
    const auto packets = parse_garmin_packets(two);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].type, kUsbLayer);
    EXPECT_EQ(packets[0].id, kStartAck);
    EXPECT_EQ(packets[0].data, text_bytes("abcd"));
    EXPECT_EQ(packets[1].type, kApplication);
    EXPECT_EQ(packets[1].id, kPvtData);
    EXPECT_TRUE(packets[1].data.empty());
}

TEST(GarminPacket, MalformedInputEndsTheParseWithoutACrash) {
    const Bytes good = garmin_packet(kApplication, kProductData, text_bytes("xyz1"));
    // Overwrites the size field, bytes 8–11, with `size` while only `have` data bytes follow, so a
    // header can claim more data than is there.
    auto with_size = [](uint32_t size, size_t have) {
        Bytes b = garmin_packet(kApplication, kPvtData, Bytes(have, 0x55));
        b[8] = static_cast<uint8_t>(size);
        b[9] = static_cast<uint8_t>(size >> 8);
        b[10] = static_cast<uint8_t>(size >> 16);
        b[11] = static_cast<uint8_t>(size >> 24);
        return b;
    };
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        size_t packets;
    };
    // A size of up to 65536 is accepted, provided the data is all there. The parse stops at the
    // first cut or oversized header and keeps only the packets before it.
    const Case cases[] = {
        {"nothing", {}, 0},
        {"a cut header", Bytes(11, 0), 0},
        {"a good packet, then a cut header", join(good, Bytes(5, 1)), 1},
        {"a size past the end", with_size(10, 9), 0},
        {"a good packet, then a size past the end", join(good, with_size(100, 3)), 1},
        {"a size over 65536 with the bytes there", with_size(65537, 65537), 0},
        {"the largest size", with_size(65536, 65536), 1},
        {"a size of 2^32-1", with_size(0xffffffffu, 4), 0},
        {"an oversized header ends the parse: later packets are dropped",
         join(join(good, with_size(70000, 0)), good), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_garmin_packets(c.bytes).size(), c.packets) << c.what;
}

TEST(GarminRecords, ShortOrMisshapenRecordsAreSkipped) {
    // A PVT record needs at least 64 bytes, and any extra bytes are ignored.
    EXPECT_FALSE(parse_pvt(Bytes(63, 0)));
    EXPECT_TRUE(parse_pvt(Bytes(64, 0)));
    EXPECT_TRUE(parse_pvt(Bytes(80, 0)));  // longer records keep their first 64 bytes
    EXPECT_FALSE(product_text(Bytes(3, 1)));
    // A satellite record must be a non-zero multiple of 7 bytes. Lengths of 14 and 21 are read,
    // but 6, 8, 13 and 15 are not.
    for (size_t len : {0u, 6u, 8u, 13u, 15u})
        EXPECT_FALSE(satellites_used(Bytes(len, 0xff))) << len;

    Bytes sats(21, 0);
    sats[6] = 4;      // used
    sats[13] = 0xfb;  // every bit but the used one
    sats[20] = 0xff;
    // Only entries whose seventh byte has the value 4 set count as used. 4 and 0xff have it and
    // 0xfb does not, so the count is 2.
    EXPECT_EQ(satellites_used(sats), 2u);
}

TEST(GarminRecords, PvtFieldsComeFromTheirOffsets) {
    const PvtRecord in = fix3();
    // Writing and then parsing the record checks the offsets both ways: fix at 16, leap at 58 and
    // wn_days at 60–61.
    const Bytes b = pvt_bytes(in);
    ASSERT_EQ(b.size(), kPvtSize);
    EXPECT_EQ(b[16], 3);                   // fix
    EXPECT_EQ(b[58], 18);                  // leap
    EXPECT_EQ(b[60] | b[61] << 8, 12418);  // wn_days
    const auto out = parse_pvt(b);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->tow, in.tow);
    EXPECT_EQ(out->lat, in.lat);
    EXPECT_EQ(out->lon, in.lon);
    EXPECT_EQ(out->msl_hght, in.msl_hght);
    EXPECT_EQ(out->north, in.north);
    EXPECT_EQ(out->leap, 18);
    PvtRecord negative_leap;
    negative_leap.leap = -3;
    // leap is signed, so a negative value survives the round trip.
    EXPECT_EQ(parse_pvt(pvt_bytes(negative_leap))->leap, -3);
}

TEST(GarminRecords, ProductText) {
    // A product record is a little-endian id, then a signed version in hundredths, then the text.
    auto record = [](uint16_t id, int16_t version, std::string_view text) {
        Bytes b = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                   static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8)};
        for (char c : text)
            b.push_back(static_cast<uint8_t>(c));
        return b;
    };
    struct Case {
        Bytes data;
        std::string text;
    };
    // Spaces are trimmed from the text, and it is cut at the first NUL. A positive version is
    // appended as version/100 with two decimals, so 370 gives 3.70, unless the text already
    // contains "version" in any case. Empty text becomes "product <id>". The last two cases cover
    // non-ASCII trimming and a stray byte.
    const Case cases[] = {
        {record(1, 370, "GPS 18x USB"), "GPS 18x USB, software 3.70"},
        {record(1, 250, "  eTrex\t\n"), "eTrex, software 2.50"},
        {record(1, 5, "x"), "x, software 0.05"},
        {record(1, 250, "GPS 18 USB VERSION 2.50"), "GPS 18 USB VERSION 2.50"},
        {record(1, 250, "software Version"), "software Version"},
        {record(1, 0, "GPS 18"), "GPS 18"},
        {record(1, -5, "GPS 18"), "GPS 18"},
        {record(123, 0, " \t "), "product 123"},
        {record(7, 100, ""), "product 7, software 1.00"},
        {record(1, 0, std::string_view("abc\0extra", 9)), "abc"},
        {record(1, 0,
                "\xc2\xa0"
                "abc\xe3\x80\x80"),
         "abc"},
        {record(1, 0, "GPS\xff"), "GPS\xef\xbf\xbd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(product_text(c.data), c.text);
}

TEST(Nmea, ChecksumLineMatchesKnownSentences) {
    std::string out;
    // Each call appends '$', the body, '*', two hex checksum digits and CRLF.
    nmea_checksum_line(out, "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    nmea_checksum_line(out, "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
    EXPECT_EQ(out,
              "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
              "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n");
}

TEST(Nmea, DegreesAndMinutes) {
    struct Case {
        double angle;
        int width;
        const char* text;
    };
    // The result is whole degrees, zero-padded to `width` digits, followed by minutes with five
    // decimals. 12.3456789 gives 12 degrees and 0.3456789 × 60 = 20.74073 minutes. Rounding can
    // carry into the next degree, NaN gives zeros, and huge values saturate.
    const Case cases[] = {
        {47.5, 2, "4730.00000"},           {0, 3, "00000.00000"},
        {8.5, 3, "00830.00000"},           {12.3456789, 2, "1220.74073"},
        {179.999999999, 3, "18000.00000"},  // rounds up into the next degree
        {kNan, 2, "0000.00000"},           {1e300, 2, "153722867280907.75807"},  // saturates
    };
    for (const auto& c : cases)
        EXPECT_EQ(nmea_degrees(c.angle, c.width), c.text) << c.angle;
}

TEST(Nmea, ClockFromGpsWeekTime) {
    struct Case {
        double tow;
        uint32_t wn_days;
        int16_t leap;
        const char* time;
        const char* date;
    };
    // The date is DDMMYY for the day wn_days plus tow, less leap. 131714.78 − 18 = 131696.78 s,
    // which is one day plus 12:34:56.78, so the date is 010124. 604799.996 rounds up to a whole
    // week. A zero wn_days, or a negative or non-finite tow, leaves both texts empty.
    const Case cases[] = {
        {0, 7, 0, "000000.00", "070190"},
        {131714.78, 12418, 18, "123456.78", "010124"},
        {604799.996, 12418, 0, "000000.00", "070124"},  // rounds into the next week
        {86399.994, 13496, 18, "235941.99", "131226"},
        {0, 0, 0, "", ""},
        {-0.5, 7, 0, "", ""},
        {kNan, 7, 0, "", ""},
        {std::numeric_limits<double>::infinity(), 7, 0, "", ""},
        {1e300, 7, 0, nullptr, nullptr},  // saturates: any text, no crash
    };
    for (const auto& c : cases) {
        const auto clock = nmea_clock(c.tow, c.wn_days, c.leap);
        if (!c.time) continue;
        EXPECT_EQ(clock.time, c.time) << c.tow;
        EXPECT_EQ(clock.date, c.date) << c.tow;
    }
}

TEST(Nmea, NoFixGivesThreeFixedSentences) {
    PvtRecord r;
    r.fix = 1;
    r.tow = 0;
    r.wn_days = 7;
    // Without a fix there are three sentences: GSA in mode 1, GGA with quality 0, and RMC with
    // status V and mode N. The time and date are still given.
    EXPECT_EQ(nmea_text(r, 5),
              "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n"
              "$GPGGA,000000.00,,,,,0,,,,,,,,*48\r\n"
              "$GPRMC,000000.00,V,,,,,,,070190,,,N*72\r\n");
    // No usable position for any other fix value, or a position that is not a number.
    for (uint16_t fix : {0, 1, 6, 65535}) {
        r = fix3();
        r.fix = fix;
        EXPECT_EQ(
            bodies(nmea_text(r, 5)),
            (std::vector<std::string>{"GPGSA,A,1,,,,,,,,,,,,,,,", "GPGGA,123456.78,,,,,0,,,,,,,,",
                                      "GPRMC,123456.78,V,,,,,,,010124,,,N"}))
            << fix;
    }
    r = fix3();
    r.lon = kNan;
    // A NaN longitude also counts as no position. GST is left out even though eph is positive.
    EXPECT_EQ(bodies(nmea_text(r, 5)).size(), 3u);
    r.wn_days = 0;
    // With wn_days 0 the RMC time and date are empty.
    EXPECT_EQ(bodies(nmea_text(r, 5))[2], "GPRMC,,V,,,,,,,,,,N");
}

TEST(Nmea, ThreeDimensionalFix) {
    // Speed is the length of (east 3, north 4), which is 5 m/s, or 9.72 knots. Course is the angle
    // of that vector from north, 36.9°. The altitude 100.0 and separation 20.0 come from alt 120
    // and msl_hght −20. The satellite count is zero-padded to 07.
    EXPECT_EQ(bodies(nmea_text(fix3(), 7)),
              (std::vector<std::string>{
                  "GPGST,123456.78,,,,,3.5,3.5,4.0",
                  "GPGSA,A,3,,,,,,,,,,,,,,,",
                  "GPGGA,123456.78,4730.00000,N,12215.00000,W,1,07,,100.0,M,20.0,M,,",
                  "GPRMC,123456.78,A,4730.00000,N,12215.00000,W,9.72,36.9,010124,,,A",
              }));
}

TEST(Nmea, FixKindsSetModeQualityAndAltitude) {
    struct Case {
        uint16_t fix;
        const char* gsa;
        const char* gga_tail;  // quality, satellites, altitude, separation
        char rmc_mode;
    };
    // Fixes 2 and 4 are 2D, with GSA mode 2 and empty altitude fields. Fixes 3 and 5 are 3D. Fixes
    // 4 and 5 are differential, with GGA quality 2 and RMC mode D.
    const Case cases[] = {
        {2, "GPGSA,A,2,,,,,,,,,,,,,,,", ",1,,,,M,,M,,", 'A'},
        {3, "GPGSA,A,3,,,,,,,,,,,,,,,", ",1,,,100.0,M,20.0,M,,", 'A'},
        {4, "GPGSA,A,2,,,,,,,,,,,,,,,", ",2,,,,M,,M,,", 'D'},
        {5, "GPGSA,A,3,,,,,,,,,,,,,,,", ",2,,,100.0,M,20.0,M,,", 'D'},
    };
    for (const auto& c : cases) {
        PvtRecord r = fix3();
        r.fix = c.fix;
        const auto b = bodies(nmea_text(r, std::nullopt));
        ASSERT_EQ(b.size(), 4u);
        EXPECT_EQ(b[1], c.gsa);
        EXPECT_TRUE(b[2].ends_with(std::string("W") + c.gga_tail)) << b[2];
        EXPECT_EQ(b[3].back(), c.rmc_mode);
    }
}

TEST(Nmea, MissingValuesLeaveTheirFieldsEmpty) {
    // No GPGST without a positive finite horizontal error.
    for (float eph : {0.0f, -1.0f, kNanF, std::numeric_limits<float>::infinity()}) {
        PvtRecord r = fix3();
        r.eph = eph;
        EXPECT_EQ(bodies(nmea_text(r, 7))[0], "GPGSA,A,3,,,,,,,,,,,,,,,") << eph;
    }
    PvtRecord r = fix3();
    r.epv = kNanF;
    // A NaN epv leaves only the last GST field empty.
    EXPECT_EQ(bodies(nmea_text(r, 7))[0], "GPGST,123456.78,,,,,3.5,3.5,");

    r = fix3();
    r.msl_hght = kNanF;
    // A NaN msl_hght empties both the altitude and the separation.
    EXPECT_EQ(bodies(nmea_text(r, 7))[2],
              "GPGGA,123456.78,4730.00000,N,12215.00000,W,1,07,,,M,,M,,");

    r = fix3();
    r.east = kNanF;
    // A NaN east velocity empties both speed and course.
    EXPECT_EQ(bodies(nmea_text(r, 7))[3],
              "GPRMC,123456.78,A,4730.00000,N,12215.00000,W,,,010124,,,A");

    r = fix3();
    r.wn_days = 0;
    // wn_days 0 empties every time and date field. With nullopt, the GGA satellite field is empty
    // too.
    const auto b = bodies(nmea_text(r, std::nullopt));
    EXPECT_EQ(b[0], "GPGST,,,,,,3.5,3.5,4.0");
    EXPECT_EQ(b[2], "GPGGA,,4730.00000,N,12215.00000,W,1,,,100.0,M,20.0,M,,");
    EXPECT_EQ(b[3], "GPRMC,,A,4730.00000,N,12215.00000,W,9.72,36.9,,,,A");
}

TEST(Nmea, HemispheresAndCourse) {
    PvtRecord r = fix3();
    r.lat = -33.8568 * kRadiansPerDegree;
    r.lon = 151.2153 * kRadiansPerDegree;
    r.east = -1;  // due west
    r.north = 0;
    // Southern and eastern positions print their absolute values with S and E: 0.8568° × 60 =
    // 51.408 minutes. Moving 1 m/s west gives 1.94 knots on course 270.0.
    const auto b = bodies(nmea_text(r, 12));
    EXPECT_EQ(b[2], "GPGGA,123456.78,3351.40800,S,15112.91800,E,1,12,,100.0,M,20.0,M,,");
    EXPECT_EQ(b[3], "GPRMC,123456.78,A,3351.40800,S,15112.91800,E,1.94,270.0,010124,,,A");
}

}  // namespace
}  // namespace corvane::garmin
