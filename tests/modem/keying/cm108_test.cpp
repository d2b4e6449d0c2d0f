// CM108 keying: choosing the device, the report bytes and buffer, the
// set-output-report fall-back, unplugging and plugging back in, opening for
// modem_start, the report descriptor parser and modem_ptt_devices.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "modem/keying/commands.hpp"
#include "router_harness.hpp"

namespace corvane::keying_testing {
namespace {

// Sets only the path, the ids and the name. The other fields keep their defaults, which the JSON
// test shows as empty strings and false.
HidDevice hid(std::string path, uint16_t vendor, uint16_t product, std::string name) {
    HidDevice d;
    d.path = std::move(path);
    d.vendor_id = vendor;
    d.product_id = product;
    d.name = std::move(name);
    return d;
}

// With no arguments, nothing is chosen: the ids are zero, the path and name are empty and the pin
// is 0. Choosing then falls to the plugged-in devices and the sound hints.
Cm108Request request(uint16_t vendor = 0, uint16_t product = 0, std::string path = "",
                     std::string name = "", uint8_t pin = 0) {
    Cm108Request r;
    r.vendor_id = vendor;
    r.product_id = product;
    r.path = std::move(path);
    r.name = std::move(name);
    r.pin = pin;
    return r;
}

// From the cases below: only devices with vendor 0d8c, or exactly 1209:7388, are candidates. A
// lone candidate is taken. Among several, the one whose name matches the input or output sound
// device name, in any case, is taken. Two candidates with the same name, or no match, fail as
// ambiguous. A path that is plugged in wins, and an unknown path falls back to the hints. Ids must
// match a candidate, and the first match is taken unless a path picks among the matches.
TEST(Cm108, ChoosesTheDeviceThatKeysThisRadio) {
    const HidDevice keyboard = hid("/dev/hidraw0", 0x046d, 0xc31c, "USB Keyboard");
    const HidDevice a = hid("/dev/hidraw1", 0x0d8c, 0x013c, "USB Audio Device");
    const HidDevice b = hid("/dev/hidraw2", 0x0d8c, 0x0012, "Radio Interface");
    const HidDevice b2 = hid("/dev/hidraw3", 0x0d8c, 0x0012, "Radio Interface");
    const HidDevice aioc = hid("/dev/hidraw4", 0x1209, 0x7388, "AIOC");
    const HidDevice not_aioc = hid("/dev/hidraw5", 0x1209, 0x7389, "Other");
    // The first field is matched as the input device and the second as the output device, as the
    // "by the input device" and "by the output device" cases show.
    const SoundHints radio{"Radio Interface Analog Mono", ""};
    const SoundHints upper{"", "USB AUDIO DEVICE: Speakers"};
    const SoundHints none{"Built-in Audio", "Built-in Audio"};
    const std::string several =
        "several CM108-style USB sound cards are plugged in: choose the one that keys this radio";
    struct Case {
        const char* what;
        std::vector<HidDevice> devices;
        Cm108Request req;
        SoundHints hints;
        std::string want;  // a path, or the failure text
    };
    const std::vector<Case> cases = {
        {"none plugged in",
         {keyboard, not_aioc},
         request(),
         none,
         "no CM108-style USB sound card is plugged in to key the transmitter"},
        {"the only one", {keyboard, a}, request(), none, "/dev/hidraw1"},
        {"1209:7388 counts", {keyboard, aioc}, request(), none, "/dev/hidraw4"},
        {"by the output device, any case", {a, b}, request(), upper, "/dev/hidraw1"},
        {"by the input device", {a, b}, request(), radio, "/dev/hidraw2"},
        {"same product text twice", {b, b2}, request(), radio, several},
        {"no sound device matches", {a, b}, request(), none, several},
        {"by path", {b, b2}, request(0, 0, "/dev/hidraw3"), radio, "/dev/hidraw3"},
        {"unknown path falls back to the sound device",
         {a, b},
         request(0, 0, "/dev/gone"),
         radio,
         "/dev/hidraw2"},
        {"ids not plugged in, no name",
         {a, b},
         request(0x0d8c, 0x013d),
         none,
         "the CM108 device chosen to key the transmitter (0d8c:013d) is not plugged in"},
        {"ids not plugged in, with name",
         {a},
         request(0x0d8c, 0x0012, "", "My radio"),
         none,
         "the CM108 device chosen to key the transmitter (My radio) is not plugged in"},
        {"ids must be CM108-style too",
         {keyboard},
         request(0x046d, 0xc31c),
         none,
         "the CM108 device chosen to key the transmitter (046d:c31c) is not plugged in"},
        {"ids pick the match", {a, b}, request(0x0d8c, 0x0012), none, "/dev/hidraw2"},
        {"ids with two matches take the first",
         {b, b2},
         request(0x0d8c, 0x0012),
         none,
         "/dev/hidraw2"},
        {"ids with two matches and a path",
         {b, b2},
         request(0x0d8c, 0x0012, "/dev/hidraw3"),
         none,
         "/dev/hidraw3"},
    };
    // Success and failure go through one comparison: the chosen path when there is one, otherwise
    // the error text.
    for (const auto& c : cases) {
        auto r = choose_cm108(c.devices, c.req, c.hints);
        EXPECT_EQ(r ? r->path : r.error(), c.want) << c.what;
    }
}

TEST(Cm108, ReportBytesAndBufferLength) {
    // Each buffer is a leading zero byte, a zero byte, the data byte, the mask byte and zero
    // padding, and it is never shorter than 5 bytes. GPIO n uses bit n-1, so GPIO3 gives 0x04.
    // Keying puts 0x04 in both bytes, and unkeying clears only the data byte. A requested length
    // of 2 still gives 5 bytes, and 9 pads with zeros up to 9.
    EXPECT_EQ(hex(report_buffer(5, cm108_report(3, true))), "00 00 04 04 00");
    EXPECT_EQ(hex(report_buffer(5, cm108_report(3, false))), "00 00 00 04 00");
    EXPECT_EQ(hex(report_buffer(2, cm108_report(1, true))), "00 00 01 01 00");
    EXPECT_EQ(hex(report_buffer(9, cm108_report(4, true))), "00 00 08 08 00 00 00 00 00");
}

TEST(Cm108, DisplayNameAndJson) {
    HidDevice d = hid("/dev/hidraw7", 0x0d8c, 0x000c, "");
    // An empty name falls back to "USB sound card". Each id is shown as four lowercase hex digits,
    // while the JSON carries the same ids in decimal: 0x0d8c is 3468 and 0x000c is 12.
    EXPECT_EQ(display_name(d), "USB sound card (0d8c:000c)");
    d.name = "C-Media Audio";
    EXPECT_EQ(display_name(d), "C-Media Audio (0d8c:000c)");
    EXPECT_EQ(hid_device_json(d).dump(),
              R"({"path":"/dev/hidraw7","vendorId":3468,"productId":12,"name":"C-Media Audio",)"
              R"("manufacturer":"","serialNumber":"","accessible":false,"soundCard":""})");
}

// Only AccessDenied adds advice that names the udev rules file. Any other kind gives one plain
// sentence ending in the OS message.
TEST(Cm108, AccessRefusedNamesTheUdevRule) {
    const HidDevice d = hid("/dev/hidraw1", 0x0d8c, 0x013c, "USB Audio Device");
    EXPECT_EQ(open_failure_text({Cm108OpenFailure::Kind::Other, "EIO"}, d),
              "could not open USB Audio Device (0d8c:013c) to key the transmitter: EIO");
    const std::string denied =
        open_failure_text({Cm108OpenFailure::Kind::AccessDenied, "Permission denied"}, d);
    EXPECT_EQ(denied.rfind("this computer does not let Corvane use USB Audio Device (0d8c:013c) "
                           "to key the transmitter (Permission denied). Another program may be "
                           "using it: close any other radio software and try again. ",
                           0),
              0u);
    EXPECT_NE(denied.find("70-corvane-cm108.rules"), std::string::npos);
}

// The first report goes out as a plain write. Once a write fails, the same report is sent with
// set-output-report and the handle stays on that path even after plain writes would work again. A
// failure on that path is returned with the OS text.
TEST(Cm108, WritesFallBackToSetOutputReportAndStayThere) {
    FakeHidSource source;
    // Added with an output report length of 9, so every report here is padded to 9 bytes. Devices
    // added without it get 5.
    auto dev = source.add("/dev/hidraw1", 0x0d8c, 0x013c, "USB Audio Device", 9);
    auto opened = source.open(dev->info);
    auto& handle = std::get<Cm108Handle>(opened);
    ASSERT_TRUE(write_report(handle, cm108_report(3, true)));
    dev->writes_fail = true;
    ASSERT_TRUE(write_report(handle, cm108_report(3, false)));
    EXPECT_TRUE(handle.use_set_output_report);
    dev->writes_fail = false;
    ASSERT_TRUE(write_report(handle, cm108_report(3, true)));
    EXPECT_EQ(dev->sent, (std::vector<std::string>{"write 00 00 04 04 00 00 00 00 00",
                                                   "set 00 00 00 04 00 00 00 00 00",
                                                   "set 00 00 04 04 00 00 00 00 00"}));
    dev->set_output_fails = true;
    auto r = write_report(handle, cm108_report(3, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
}

// Only the HID source is given to KeyingDeps. Notes collects every message that opening and keying
// report.
struct Cm108Fixture : ::testing::Test {
    std::shared_ptr<FakeHidSource> source = std::make_shared<FakeHidSource>();
    KeyingDeps deps{nullptr, nullptr, source};
    Notes notes;

    Result<OpenedKeying> open(const Cm108Request& req, const SoundHints& hints = {}) {
        return open_keying(req, std::nullopt, hints, deps, notes.sink());
    }
};

// Pins 1 and 4 key themselves, while pin 0 and pin 5 both key GPIO3 and show it in the text and
// the note. Opening sends one unkey report on the chosen pin. Resetting the line sends one more.
TEST_F(Cm108Fixture, OpensWithAnUnkeyReportOnTheChosenPin) {
    struct Case {
        uint8_t pin;
        int shown;
        const char* unkey;
    };
    for (const Case& c : {Case{0, 3, "write 00 00 00 04 00"}, Case{1, 1, "write 00 00 00 01 00"},
                          Case{4, 4, "write 00 00 00 08 00"}, Case{5, 3, "write 00 00 00 04 00"}}) {
        source->devices.clear();
        notes.texts.clear();
        auto dev = source->add("/dev/hidraw2", 0x0d8c, 0x013c, "USB Audio Device");
        auto r = open(request(0, 0, "", "", c.pin));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->kind, "cm108");
        EXPECT_EQ(*r->text,
                  "CM108 GPIO" + std::to_string(c.shown) + " on USB Audio Device (0d8c:013c)");
        EXPECT_EQ(notes.taken(), std::vector<std::string>{
                                     "PTT: opened USB Audio Device (0d8c:013c) at /dev/hidraw2, "
                                     "keying on GPIO" +
                                     std::to_string(c.shown) + ", pin low"});
        EXPECT_EQ(dev->sent, std::vector<std::string>{c.unkey});
        r->line.reset();
        EXPECT_EQ(dev->sent.size(), 2u) << "released with one more unkey report";
    }
}

// A listing failure is answered but not noted. Every later failure is both answered and noted with
// the "PTT: " prefix, in order. The last case shows that opening fails when neither plain write
// nor set-output-report takes the first unkey report.
TEST_F(Cm108Fixture, FailuresAreNotedAndAnswered) {
    source->list_error = "udev is gone";
    auto listed = open(request());
    EXPECT_EQ(listed.error(), "could not list HID devices: udev is gone");
    EXPECT_TRUE(notes.taken().empty()) << "a listing failure is not noted";
    source->list_error.clear();

    auto none = open(request());
    EXPECT_EQ(none.error(), "no CM108-style USB sound card is plugged in to key the transmitter");

    auto dev = source->add("/dev/hidraw2", 0x0d8c, 0x013c, "");
    dev->open_failure = Cm108OpenFailure{Cm108OpenFailure::Kind::Other, "Device busy"};
    auto refused = open(request());
    EXPECT_EQ(refused.error(),
              "could not open USB sound card (0d8c:013c) to key the transmitter: Device busy");

    dev->open_failure.reset();
    dev->writes_fail = dev->set_output_fails = true;
    auto report = open(request());
    EXPECT_EQ(report.error(),
              "USB sound card (0d8c:013c) would not take a PTT report: Broken pipe (os error 32)");
    EXPECT_EQ(notes.taken(),
              (std::vector<std::string>{"PTT: " + none.error(), "PTT: " + refused.error(),
                                        "PTT: " + report.error()}));
}

// When the device is unplugged, the failed write is noted once with the OS error. The search that
// follows fails and is noted as lost, and that lookup error is what set returns. Further failures
// add no notes, so two failed sets leave 2 notes.
TEST_F(Cm108Fixture, UnpluggedAndPluggedBackIn) {
    auto dev = source->add("/dev/hidraw2", 0x0d8c, 0x013c, "USB Audio Device");
    auto opened = open(request(0x0d8c, 0x013c));
    ASSERT_TRUE(opened);
    auto& line = *opened->line;
    notes.texts.clear();
    ASSERT_TRUE(line.set(true));

    dev->plugged = false;
    auto first = line.set(false);
    const std::string gone =
        "the CM108 device chosen to key the transmitter (0d8c:013c) is not plugged in";
    EXPECT_EQ(first.error(), gone);
    auto second = line.set(true);
    EXPECT_EQ(second.error(), gone);
    EXPECT_EQ(notes.taken(),
              (std::vector<std::string>{"PTT: USB Audio Device (0d8c:013c) stopped taking reports "
                                        "(No such device (os error 19)); looking for it again",
                                        "PTT: device lost: " + gone}));

    // Back in, on another node.
    auto back = source->add("/dev/hidraw5", 0x0d8c, 0x013c, "USB Audio Device");
    // The request names ids, so the device is found again by 0d8c:013c at its new node, noted
    // once. The set that follows adds no note.
    ASSERT_TRUE(line.set(true));
    EXPECT_EQ(notes.taken().back(),
              "PTT: USB Audio Device (0d8c:013c) found again at /dev/hidraw5");
    ASSERT_TRUE(line.set(false));
    EXPECT_EQ(notes.taken().size(), 3u);
    // The device found again gets the key report directly, with no unkey sent first.
    EXPECT_EQ(back->sent,
              (std::vector<std::string>{"write 00 00 04 04 00", "write 00 00 00 04 00"}));

    // Gone again: noted again, once.
    back->plugged = false;
    EXPECT_FALSE(line.set(true));
    EXPECT_FALSE(line.set(true));
    // Going missing again gives the same pair of notes, 3 plus 2, however many sets fail.
    EXPECT_EQ(notes.taken().size(), 5u);
}

// A device found by search that refuses both report paths fails the set with its name and the OS
// text and is not taken as found. The next set, once the device accepts reports, notes it found at
// its new path.
TEST_F(Cm108Fixture, AFoundDeviceThatRefusesTheReportStaysLost) {
    auto dev = source->add("/dev/hidraw2", 0x0d8c, 0x013c, "USB Audio Device");
    auto opened = open(request());
    ASSERT_TRUE(opened);
    dev->plugged = false;
    EXPECT_FALSE(opened->line->set(true));
    auto back = source->add("/dev/hidraw3", 0x0d8c, 0x013c, "USB Audio Device");
    back->writes_fail = back->set_output_fails = true;
    auto r = opened->line->set(true);
    EXPECT_EQ(r.error(), "USB Audio Device (0d8c:013c): Broken pipe (os error 32)");
    back->writes_fail = back->set_output_fails = false;
    EXPECT_TRUE(opened->line->set(true));
    EXPECT_EQ(notes.taken().back(),
              "PTT: USB Audio Device (0d8c:013c) found again at /dev/hidraw3");
}

// Descriptors put together item by item: prefix byte (tag, type, size) and data.
std::vector<uint8_t> items(std::initializer_list<std::vector<uint8_t>> list) {
    // Concatenates the items in order into one descriptor.
    std::vector<uint8_t> out;
    for (const auto& i : list)
        out.insert(out.end(), i.begin(), i.end());
    return out;
}
// The two low bits of a prefix give the data size, so 0x06 is followed by 2 bytes.
const std::vector<uint8_t> kUsagePage = {0x06, 0xa0, 0xff};  // vendor page, 2 bytes
const std::vector<uint8_t> kCollection = {0xa1, 0x01}, kEnd = {0xc0};
std::vector<uint8_t> report_size(uint8_t n) {
    return {0x75, n};
}
std::vector<uint8_t> report_count(uint8_t n) {
    return {0x95, n};
}
std::vector<uint8_t> report_id(uint8_t n) {
    return {0x85, n};
}
const std::vector<uint8_t> kInput = {0x81, 0x02}, kOutput = {0x91, 0x02}, kFeature = {0xb1, 0x02};

// The length is the longest output report, rounded up to whole bytes, plus one leading byte. The
// CM108 case gives 4 plus 1, which is 5. Three bits round up to 1 byte, giving 2. Output items add
// up within a report: 16 + 12 = 28 bits, so 4 bytes, giving 5. Across numbered reports the longest
// wins: 8 bytes gives 9. Push saves size 8 and count 2, and pop restores them: 48 + 16 bits gives
// 9. No output items gives 0.
TEST(HidDescriptor, OutputReportLength) {
    struct Case {
        const char* what;
        std::vector<uint8_t> descriptor;
        size_t want;
    };
    const std::vector<Case> cases = {
        {"CM108: 4 bytes out, 4 in",
         items({kUsagePage,
                {0x09, 0x01},
                kCollection,
                report_size(8),
                report_count(4),
                kInput,
                report_size(8),
                report_count(4),
                kOutput,
                kEnd}),
         5},
        {"no output report", items({kUsagePage, report_size(8), report_count(8), kInput}), 0},
        {"feature only", items({report_size(8), report_count(2), kFeature}), 0},
        {"bits round up", items({report_size(1), report_count(3), kOutput}), 2},
        {"outputs add up within a report",
         items(
             {report_size(8), report_count(2), kOutput, report_size(4), report_count(3), kOutput}),
         5},
        {"the longest numbered report",
         items({report_id(1), report_size(8), report_count(2), kOutput, report_id(2),
                report_count(8), kOutput}),
         9},
        {"push and pop keep the globals",
         items(
             {report_size(8), report_count(2), {0xa4}, report_count(6), kOutput, {0xb4}, kOutput}),
         9},
        {"a 4-byte item and a long item are stepped over",
         items({{0x27, 0xff, 0xff, 0x00, 0x00},
                {0xfe, 0x02, 0x10, 0xaa, 0xbb},
                report_size(8),
                report_count(1),
                kOutput}),
         2},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        auto r = output_report_length(c.descriptor);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(*r, c.want) << c.what;
    }
    // Rejected inputs are an item cut off before its data, a 4-byte item with 2 bytes, a long item
    // shorter than its stated size, and a pop with no push.
    for (const auto& bad :
         {std::vector<uint8_t>{0x75}, std::vector<uint8_t>{0x27, 0x01, 0x02},
          std::vector<uint8_t>{0xfe, 0x05, 0x10, 0x00}, std::vector<uint8_t>{0xb4}}) {
        EXPECT_FALSE(output_report_length(bad)) << hex(bad);
    }
    // One hundred nested pushes are refused rather than stacked.
    std::vector<uint8_t> deep(100, 0xa4);
    EXPECT_FALSE(output_report_length(deep));
}

// Only CM108-style devices are listed, so the keyboard is left out. The order is by name, then by
// path as text: the unnamed device comes first, and "/dev/hidraw10" sorts before "/dev/hidraw9".
TEST(ModemPttDevices, ListsCm108StyleDevicesSorted) {
    auto source = std::make_shared<FakeHidSource>();
    source->add("/dev/hidraw9", 0x0d8c, 0x013c, "USB Audio Device");
    source->add("/dev/hidraw0", 0x046d, 0xc31c, "Keyboard");
    source->add("/dev/hidraw10", 0x0d8c, 0x013c, "USB Audio Device");
    source->add("/dev/hidraw1", 0x0d8c, 0x0012, "");
    source->add("/dev/hidraw3", 0x1209, 0x7388, "AIOC");
    auto deps = std::make_shared<KeyingDeps>(KeyingDeps{nullptr, nullptr, source});

    test::RouterHarness host(1);
    register_keying_commands(host.router, deps);
    auto list = host.call("modem_ptt_devices");
    ASSERT_TRUE(list.ok) << list.text;
    std::vector<std::string> paths;
    for (const auto& d : list.value)
        paths.push_back(d["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw3", "/dev/hidraw10",
                                               "/dev/hidraw9"}));
    // The command fails with the same listing text that opening gives.
    source->list_error = "no udev";
    auto failed = host.call("modem_ptt_devices");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "could not list HID devices: no udev");
}

}  // namespace
}  // namespace corvane::keying_testing
