// Keying on a serial port's RTS or DTR line: choosing the port, opening it
// with both lines low, keying, release; a real pty refuses the lines and a
// regular file is not opened at all.

#include <gtest/gtest.h>

#include <fstream>

#include "../../serial/fake_port.hpp"
#include "../../serial/harness.hpp"
#include "fakes.hpp"
#include "temp_dir.hpp"

namespace corvane::keying_testing {
namespace {

using serial_testing::FakeDevices;

// A listed USB port with ids; other() gives one without ids.
SerialPortInfo usb(std::string port, uint16_t vendor, uint16_t product) {
    SerialPortInfo p;
    p.port = std::move(port);
    p.kind = "usb";
    p.vendor_id = vendor;
    p.product_id = product;
    return p;
}

SerialPortInfo other(std::string port) {
    SerialPortInfo p;
    p.port = std::move(port);
    p.kind = "other";
    return p;
}

// Defaults to the RTS line with no ids.
PttRequest ptt(std::optional<std::string> port, std::optional<uint16_t> vendor = std::nullopt,
               std::optional<uint16_t> product = std::nullopt,
               PttLineKind line = PttLineKind::Rts) {
    return PttRequest{std::move(port), vendor, product, line};
}

// Four listed ports, each with a fake device behind it. ttyUSB1 and ttyUSB2 share ids, so a choice
// between two matches can be tested. When list_error is set, the listing fails with exactly that
// text.
struct SerialFixture : ::testing::Test {
    FakeDevices devices;
    std::vector<SerialPortInfo> ports = {other("/dev/ttyS0"), usb("/dev/ttyUSB0", 0x0403, 0x6001),
                                         usb("/dev/ttyUSB1", 0x10c4, 0xea60),
                                         usb("/dev/ttyUSB2", 0x10c4, 0xea60)};
    std::string list_error;
    KeyingDeps deps;

    SerialFixture() {
        for (const char* name : {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"})
            devices.add(name);
        deps.list_serial_ports = [this]() -> Result<std::vector<SerialPortInfo>> {
            if (!list_error.empty()) return fail(list_error);
            return ports;
        };
        deps.open_serial = devices.opener();
    }
    // Passes only the PTT request and the fixture's deps, with a null last argument.
    Result<OpenedKeying> open(const PttRequest& req) {
        return open_keying(std::nullopt, req, SoundHints{}, deps, nullptr);
    }
};

TEST_F(SerialFixture, ChoosesThePort) {
    struct Case {
        const char* what;
        PttRequest req;
        std::string want;  // the keying text or the failure
    };
    // Ids are used only when both are given and vendor is non-zero. A listed port with matching
    // ids beats the name: the named port if it matches, otherwise the first match in list order.
    // Ids with no match mean the interface is not connected, and an absent or empty name with no
    // usable ids means no port was chosen.
    const std::vector<Case> cases = {
        {"named port", ptt("/dev/ttyS0"), "RTS on /dev/ttyS0"},
        {"named port, DTR", ptt("/dev/ttyS0", {}, {}, PttLineKind::Dtr), "DTR on /dev/ttyS0"},
        {"vendor 0 uses the name as given", ptt("/dev/ttyUSB2", 0, 0xea60), "RTS on /dev/ttyUSB2"},
        {"vendor without product uses the name", ptt("/dev/ttyS0", 0x0403), "RTS on /dev/ttyS0"},
        {"ids find the adapter", ptt(std::nullopt, 0x0403, 0x6001), "RTS on /dev/ttyUSB0"},
        {"ids win over a name elsewhere", ptt("/dev/ttyS0", 0x0403, 0x6001), "RTS on /dev/ttyUSB0"},
        {"two matches, the named one", ptt("/dev/ttyUSB2", 0x10c4, 0xea60), "RTS on /dev/ttyUSB2"},
        {"two matches, the first", ptt("/dev/ttyS0", 0x10c4, 0xea60), "RTS on /dev/ttyUSB1"},
        {"no adapter", ptt("/dev/ttyUSB0", 0x1a86, 0x7523), "the PTT interface is not connected"},
        {"nothing named", ptt(std::nullopt),
         "no serial port has been chosen to key the transmitter"},
        {"empty name", ptt(""), "no serial port has been chosen to key the transmitter"},
        {"a port that does not open", ptt("/dev/ttyACM9"),
         "could not open /dev/ttyACM9 to key the transmitter: No such file or directory (os "
         "error 2)"},
    };
    for (const auto& c : cases) {
        auto r = open(c.req);
        EXPECT_EQ(r ? *r->text : r.error(), c.want) << c.what;
        if (r) {
            EXPECT_EQ(r->kind, "serial");
        }
    }
    // A listing failure is returned unchanged, even when a port is named without ids.
    list_error = "failed to list serial ports: udev is gone";
    EXPECT_EQ(open(ptt("/dev/ttyS0")).error(), list_error);
}

// Trace: the port opens with DTR off, then RTS and DTR are each set off, then the keyed DTR goes
// on and off. Releasing the line by reset sets RTS and DTR off once more.
TEST_F(SerialFixture, OpensLowKeysTheLineAndReleases) {
    auto r = open(ptt("/dev/ttyUSB0", {}, {}, PttLineKind::Dtr));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->line->set(true));
    ASSERT_TRUE(r->line->set(false));
    r->line.reset();
    EXPECT_EQ(devices.by_name["/dev/ttyUSB0"]->lines(),
              (std::vector<std::string>{"open dtr off", "rts off", "dtr off", "dtr on", "dtr off",
                                        "rts off", "dtr off"}));
}

// A line that fails while keying reaches the sender with the line's own text prefixed. A port
// whose RTS fails while it is being opened is refused outright.
TEST_F(SerialFixture, ALineThatFailsGivesTheKeyingTexts) {
    auto r = open(ptt("/dev/ttyUSB0"));
    ASSERT_TRUE(r);
    devices.by_name["/dev/ttyUSB0"]->rts_error = "No such device (os error 19)";
    auto control = make_ptt_control(std::move(r->line), nullptr);
    auto keyed = key_transmitter(*control, true, std::chrono::seconds(10));
    EXPECT_EQ(keyed.error(),
              "could not key the transmitter: RTS on /dev/ttyUSB0: No such device (os error 19)");
    shutdown_ptt_control(*control);

    devices.by_name["/dev/ttyS0"]->rts_error = "Input/output error (os error 5)";
    EXPECT_EQ(open(ptt("/dev/ttyS0")).error(),
              "/dev/ttyS0 has no control lines to key the transmitter with: Input/output error (os "
              "error 5)");
}

// The system's own opener on real files.
TEST(SerialKeyingSystem, APtyRefusesTheControlLines) {
    // A pty is a terminal but refuses the control-line ioctl, so opening it for keying fails with
    // the ENOTTY text.
    serial_testing::PtyPair pty;
    ASSERT_TRUE(pty.ready());
    KeyingDeps deps = *system_keying_deps();
    // An empty listing, so the named port is used as given.
    deps.list_serial_ports = [] {
        return Result<std::vector<SerialPortInfo>>(std::vector<SerialPortInfo>{});
    };
    auto r = open_keying(std::nullopt, ptt(pty.a), SoundHints{}, deps, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), pty.a +
                             " has no control lines to key the transmitter with: "
                             "Inappropriate ioctl for device (os error 25)");
    // The port was closed again: it opens once more.
    auto again = open_tty_port(pty.a, 9600, false);
    EXPECT_TRUE(again) << again.error();
}

// Both a regular file and /dev/null, which is a character device, are refused for not being
// terminals.
TEST(SerialKeyingSystem, OnlyTerminalDevicesAreOpened) {
    const test::TempDir dir;
    const auto file = dir / "not-a-port";
    std::ofstream(file) << "not a port";
    KeyingDeps deps = *system_keying_deps();
    deps.list_serial_ports = [] {
        return Result<std::vector<SerialPortInfo>>(std::vector<SerialPortInfo>{});
    };
    for (const std::string& name : {file.string(), std::string("/dev/null")}) {
        auto r = open_keying(std::nullopt, ptt(name), SoundHints{}, deps, nullptr);
        EXPECT_EQ(r.error(), "could not open " + name +
                                 " to key the transmitter: not a serial port (only terminal "
                                 "devices are opened)");
    }
}

}  // namespace
}  // namespace corvane::keying_testing
