// The report throttle, the sightings and the moved-device pick, on an injected clock.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ble/ble_manager.hpp"
#include "ble/reports.hpp"
#include "ble/uuid.hpp"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed instant 1000 s after the clock's epoch, so t0 - 5 s in the clock-going-back test is
// still a valid time point.
const BleClock::time_point t0{seconds(1000)};

// A report with no services; only rssi and name vary between the cases.
DeviceReport report(int16_t rssi, std::string name = "TNC") {
    return DeviceReport{std::move(name), {}, rssi};
}

// The first offer returns the report at once; offers within the next second are held. A flush at
// t0+950 ms has nothing due, while t0+1000 ms gives the last held value, -59 from i = 9. That
// flush restarts the second, so -70 at 1900 ms is held, but -71 at 2000 ms comes back from offer
// itself and leaves nothing for a later flush.
TEST(ReportThrottle, SendsAtOnceThenAtMostOnceASecondWithTheLatestValue) {
    ReportThrottle t;
    ASSERT_TRUE(t.offer("A", report(-50), t0));
    // Advertising every 100 ms with a changing RSSI: held back within the second.
    for (int i = 1; i < 10; ++i)
        EXPECT_FALSE(t.offer("A", report(-50 - i), t0 + milliseconds(100 * i)));
    EXPECT_TRUE(t.flush(t0 + milliseconds(950)).empty());
    auto due = t.flush(t0 + milliseconds(1000));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].second.rssi, -59);  // only the latest value
    EXPECT_TRUE(t.flush(t0 + milliseconds(1500)).empty());
    // The next change waits a whole second from that flush; an event after it sends at once.
    EXPECT_FALSE(t.offer("A", report(-70), t0 + milliseconds(1900)));
    auto sent = t.offer("A", report(-71), t0 + milliseconds(2000));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->rssi, -71);
    EXPECT_TRUE(t.flush(t0 + seconds(5)).empty());
}

// A held change that returns to the last sent value leaves nothing due. A later offer equal to
// what was sent is refused even 10 s on, so the throttle compares against the last sent report,
// not only against time.
TEST(ReportThrottle, ChangeAndChangeBackWithinTheSecondSendsNothing) {
    ReportThrottle t;
    ASSERT_TRUE(t.offer("A", report(-50), t0));
    EXPECT_FALSE(t.offer("A", report(-60), t0 + milliseconds(200)));
    EXPECT_FALSE(t.offer("A", report(-50), t0 + milliseconds(400)));
    EXPECT_TRUE(t.flush(t0 + seconds(2)).empty());
    // An equal report never goes out again, however late.
    EXPECT_FALSE(t.offer("A", report(-50), t0 + seconds(10)));
}

// Each id sends at t0 and holds one change. A flush at t0 - 5 s finds nothing due. An offer at
// that time is held and replaces AA's pending -41 with -42, so a clock going back counts as no
// time passed. At t0 + 1 s all three come out in ascending id order.
TEST(ReportThrottle, FlushesSortedByIdAndAClockGoingBackIsNoTimePassed) {
    ReportThrottle t;
    for (const char* id : {"CC:00:00:00:00:01", "AA:00:00:00:00:01", "BB:00:00:00:00:01"}) {
        ASSERT_TRUE(t.offer(id, report(-40), t0));
        EXPECT_FALSE(t.offer(id, report(-41), t0 + milliseconds(10)));
    }
    EXPECT_TRUE(t.flush(t0 - seconds(5)).empty());
    EXPECT_FALSE(t.offer("AA:00:00:00:00:01", report(-42), t0 - seconds(5)));
    auto due = t.flush(t0 + seconds(1));
    ASSERT_EQ(due.size(), 3u);
    EXPECT_EQ(due[0].first, "AA:00:00:00:00:01");
    EXPECT_EQ(due[0].second.rssi, -42);
    EXPECT_EQ(due[1].first, "BB:00:00:00:00:01");
    EXPECT_EQ(due[2].first, "CC:00:00:00:00:01");
}

// clear forgets what was sent, so a report equal to the last one sent goes out again at once.
TEST(ReportThrottle, ARestartedScanReportsEveryDeviceAgain) {
    ReportThrottle t;
    ASSERT_TRUE(t.offer("A", report(-50), t0));
    EXPECT_FALSE(t.offer("A", report(-50), t0 + seconds(3)));
    t.clear();
    EXPECT_TRUE(t.offer("A", report(-50), t0 + seconds(3) + milliseconds(1)));
}

// device_report falls back to advertised_name only when name is unset; an empty name still counts
// as set. Services are lower-cased, sorted and deduplicated: both spellings of 180d become one
// entry, after 1800. rssi is 0 when the props give none.
TEST(DeviceReport, NameFallsBackAndServicesComeOutLowerSortedOnce) {
    PeripheralProps p;
    p.advertised_name = "adv";
    p.services = {"0000180D-0000-1000-8000-00805F9B34FB", "00001800-0000-1000-8000-00805f9b34fb",
                  "0000180d-0000-1000-8000-00805f9b34fb"};
    auto r = device_report(p);
    EXPECT_EQ(r.name, "adv");
    EXPECT_EQ(r.rssi, 0);
    EXPECT_EQ(r.services, (std::vector<std::string>{"00001800-0000-1000-8000-00805f9b34fb",
                                                    "0000180d-0000-1000-8000-00805f9b34fb"}));
    p.name = "";  // an empty device name still wins
    EXPECT_EQ(device_report(p).name, "");
}

// Records at 0, 30 and 59.999 s all stay. A record at exactly 60 s drops a, so an entry a full
// minute old is pruned, and pruning happens only when record runs. c's second record replaces its
// first, leaving 2 entries. since includes an entry seen at exactly the given time: 30 s keeps b
// and c, 31 s keeps only c.
TEST(Sightings, KeepAMinuteAndPruneAtTheNextRecord) {
    Sightings s;
    BtAddress a{1, 2, 3, 4, 5, 6}, b{1, 2, 3, 4, 5, 7}, c{1, 2, 3, 4, 5, 8};
    s.record({{"A"}, a, true}, t0);
    s.record({{"B"}, b, false}, t0 + seconds(30));
    s.record({{"C"}, c, true}, t0 + milliseconds(59999));
    EXPECT_EQ(s.size(), 3u);
    s.record({{"C"}, c, true}, t0 + seconds(60));  // a is exactly a minute old now
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.since(t0 + seconds(30)).size(), 2u);
    EXPECT_EQ(s.since(t0 + seconds(31)).size(), 1u);
    // sighting_names drops empty names and duplicates, and gives an empty list when both names are
    // absent.
    EXPECT_EQ(sighting_names("X", "X"), (std::vector<std::string>{"X"}));
    EXPECT_EQ(sighting_names("", "Y"), (std::vector<std::string>{"Y"}));
    EXPECT_EQ(sighting_names(std::nullopt, std::nullopt), (std::vector<std::string>{}));
}

// own and dial are the known addresses, and dial is the one being dialled. A sighting at own wins
// even without a name, while a sighting at dial gives nothing, even beside another match.
// Otherwise exactly one random-address sighting whose names include the wanted name exactly is
// picked. A public address, a second match, a longer name or an empty wanted name yields nothing.
TEST(PickMovedDevice, Table) {
    const BtAddress own{0xC0, 0, 0, 0, 0, 1}, dial{0xC0, 0, 0, 0, 0, 2};
    const BtAddress other{0xD0, 0, 0, 0, 0, 3}, other2{0xD0, 0, 0, 0, 0, 4};
    struct Case {
        const char* what;
        std::vector<BleSighting> seen;
        std::string name;
        std::optional<BtAddress> want;
    };
    const Case cases[] = {
        {"back at its own address", {{{"TNC"}, own, true}, {{"TNC"}, other, true}}, "TNC", own},
        {"back at own even without a name", {{{}, own, true}}, "", own},
        {"no name, nothing to follow", {{{"TNC"}, other, true}}, "", std::nullopt},
        {"seen where it is dialled",
         {{{"TNC"}, dial, true}, {{"TNC"}, other, true}},
         "TNC",
         std::nullopt},
        {"one random device with the name", {{{"GPS", "TNC"}, other, true}}, "TNC", other},
        {"the one device is public", {{{"TNC"}, other, false}}, "TNC", std::nullopt},
        {"two devices with the name",
         {{{"TNC"}, other, true}, {{"TNC"}, other2, true}},
         "TNC",
         std::nullopt},
        {"names must match exactly", {{{"TNC-2"}, other, true}}, "TNC", std::nullopt},
        {"nothing seen", {}, "TNC", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_moved_device(c.seen, {own, dial}, dial, c.name), c.want) << c.what;
}

// Accepts 4- and 8-digit short forms and 32 hex digits with or without dashes, braces, surrounding
// spaces and upper case. Each is normalised to the lower-case dashed form. Refuses a 3-digit form,
// a non-hex digit, the empty string and misplaced dashes, each with one message quoting the input
// as given.
TEST(ParseBleUuid, UsualFormsAndRefusals) {
    const std::string hr = "00002a37-0000-1000-8000-00805f9b34fb";
    for (const char* text : {"2A37", " {00002a37-0000-1000-8000-00805F9B34FB} ",
                             "00002a3700001000800000805f9b34fb", "00002A37"})
        EXPECT_EQ(parse_ble_uuid(text).value(), hr) << text;
    for (const char* text : {"2a3", "00002a37-0000-1000-8000-00805f9b34fg", "",
                             "00002a37-00001-000-8000-00805f9b34fb", "2a3g"}) {
        auto r = parse_ble_uuid(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), fmt::format("'{}' is not a Bluetooth UUID", text));
    }
}

// The output is sorted by service, then by uuid: the 1800 entry comes first, then the two ffe0
// entries by uuid. 0x02 sets read, 0x20 sets indicate, and 0x1C sets write, writeWithoutResponse
// and notify. The dump also fixes the key order: service, uuid, then the five flags.
TEST(CharacteristicsJson, ServiceThenUuidWithFlagBits) {
    std::vector<GattCharacteristic> list = {
        {"0000ffe0-0000-1000-8000-00805f9b34fb", "0000ffe1-0000-1000-8000-00805f9b34fb", 0x1C, "a"},
        {"00001800-0000-1000-8000-00805f9b34fb", "00002a00-0000-1000-8000-00805f9b34fb", 0x02, "b"},
        {"0000ffe0-0000-1000-8000-00805f9b34fb", "0000ffe0-0000-1000-8000-00805f9b34fb", 0x20, "c"},
    };
    auto j = characteristics_json(list);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(
        j[0].dump(),
        R"({"service":"00001800-0000-1000-8000-00805f9b34fb","uuid":"00002a00-0000-1000-8000-00805f9b34fb","read":true,"write":false,"writeWithoutResponse":false,"notify":false,"indicate":false})");
    EXPECT_EQ(j[1]["uuid"], "0000ffe0-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(j[1]["indicate"], true);
    EXPECT_EQ(j[2]["write"], true);
    EXPECT_EQ(j[2]["writeWithoutResponse"], true);
    EXPECT_EQ(j[2]["notify"], true);
    EXPECT_EQ(j[2]["read"], false);
}

}  // namespace
}  // namespace corvane
