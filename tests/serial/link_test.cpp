// Serial links over real ptys (socat) and over a fake port for the control
// lines that ptys refuse.

#include <gtest/gtest.h>

#include <dirent.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <fstream>

#include "core/thread_util.hpp"
#include "eventually.hpp"
#include "fake_port.hpp"
#include "harness.hpp"
#include "serial/install.hpp"
#include "serial/names.hpp"

namespace corvane::serial_testing {
namespace {

using namespace std::chrono_literals;

// Defaults to 9600 baud with DTR and RTS both false.
json open_args(const std::string& port, uint32_t baud = 9600, bool dtr = false, bool rts = false) {
    return {{"port", port}, {"baudRate", baud}, {"dtr", dtr}, {"rts", rts}};
}

std::string b64(std::string_view s) {
    return encode_base64(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Reads every thread's comm file under /proc/self/task. The "." and ".." entries have no comm
// file, so getline fails for them and they are skipped.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(f, name)) out.push_back(name);
        }
        closedir(d);
    }
    return out;
}

TEST(SerialPty, DataFlowsBothWaysAndCloseEndsTheReaders) {
    PtyPair pty;
    ASSERT_TRUE(pty.ready());
    SerialHost host;
    auto a = host.call("serial_open", open_args(pty.a));
    auto b = host.call("serial_open", open_args(pty.b, 115200, true, true));
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_TRUE(b.ok) << b.value;
    // Ids are handed out in opening order, starting at 1.
    const uint32_t ida = a.value.get<uint32_t>(), idb = b.value.get<uint32_t>();
    EXPECT_EQ(ida, 1u);
    EXPECT_EQ(idb, 2u);

    // The reader names itself once it runs, which may be after the open answered.
    EXPECT_TRUE(test::eventually([&] {
        // The name is shortened by cut_thread_name, as the reader shortens its own name.
        auto names = thread_names();
        return std::find(names.begin(), names.end(), cut_thread_name("serial-1-" + pty.a)) !=
               names.end();
    }));

    EXPECT_EQ(host.call("serial_write", {{"id", ida}, {"data", b64("hello")}}).value, json());
    // A repeating pattern that includes zero bytes, so the data path must carry raw bytes and not
    // text.
    std::string big(20000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    EXPECT_TRUE(host.call("serial_write", {{"id", idb}, {"data", b64(big)}}).ok);
    EXPECT_TRUE(host.call("serial_write", {{"id", idb}, {"data", ""}}).ok);
    // Bytes written on one link arrive on the other: "hello" from a shows up on b, and big from b
    // shows up on a.
    EXPECT_TRUE(test::eventually([&] { return host.data(idb) == "hello"; })) << host.data(idb);
    EXPECT_TRUE(test::eventually([&] { return host.data(ida).size() == big.size(); }));
    EXPECT_EQ(host.data(ida), big);
    // No single event carries more than 4096 bytes, so the 20000 bytes arrive in at least five
    // events.
    for (const auto& e : host.events.named("serial-data"))
        EXPECT_LE(decode_payload(e.payload["data"].get<std::string>())->size(), 4096u);

    // Closing answers null, twice as well, and the reader says so once with null.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(host.call("serial_close", {{"id", ida}}).value, json());
    // Waits only for a's report; b's close below is checked right after its answer, without
    // waiting.
    EXPECT_TRUE(host.events.wait_for("serial-closed", 1, 30s));
    // A closed link's reader has ended by the answer: a second report would show.
    EXPECT_EQ(host.call("serial_close", {{"id", idb}}).value, json());
    EXPECT_EQ(host.closed(ida), std::vector<json>{json()});
    EXPECT_EQ(host.closed(idb), std::vector<json>{json()});
    EXPECT_EQ(host.call("serial_write", {{"id", ida}, {"data", b64("x")}}).value,
              "serial link 1 is not open");
    // The device is free again once the reader let go.
    auto again = host.call("serial_open", open_args(pty.a));
    EXPECT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value, 3);
}

TEST(SerialPty, TheOtherSideGoingAwayEndsTheReaderWithItsError) {
    PtyPair pty;
    ASSERT_TRUE(pty.ready());
    SerialHost host;
    auto a = host.call("serial_open", open_args(pty.a));
    ASSERT_TRUE(a.ok) << a.value;
    // Stopping socat closes the pty masters, so the reader sees a hangup and closes the link with
    // that text.
    pty.stop();
    ASSERT_TRUE(host.events.wait_for("serial-closed", 1, 30s));
    EXPECT_EQ(host.closed(1), std::vector<json>{json(pty.a + " closed: the device hung up")});
    EXPECT_EQ(host.call("serial_set_signals", {{"id", 1}, {"rts", true}}).value,
              "serial link 1 is not open");
}

TEST(SerialPty, OpenRefusalsOpenNothing) {
    PtyPair pty;
    ASSERT_TRUE(pty.ready());
    SerialHost host;
    ASSERT_TRUE(host.call("serial_open", open_args(pty.a)).ok);
    const test::TempDir dir;
    const std::string file = (dir / "corvane-not-a-port").string();
    std::ofstream(file) << "x";
    struct Case {
        json args;
        std::string want;
    };
    // The first case opens pty.a a second time, which the open refuses as busy with the system's
    // error 16. The other cases are a zero baud rate, a regular file, /dev/null and a missing
    // path.
    const Case cases[] = {
        {open_args(pty.a), "failed to open " + pty.a + ": Device or resource busy (os error 16)"},
        {open_args(pty.b, 0), "failed to open " + pty.b + ": baud rate must not be 0"},
        {open_args(file),
         "failed to open " + file + ": not a serial port (only terminal devices are opened)"},
        {open_args("/dev/null"),
         "failed to open /dev/null: not a serial port (only terminal devices are opened)"},
        {open_args("/nonexistent/tty"),
         "failed to open /nonexistent/tty: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = host.call("serial_open", c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.want);
    }
    // After one success and five refusals the next id is still 2.
    EXPECT_EQ(host.manager->ports.next_id(), 2u) << "refused opens take no id";
    EXPECT_EQ(host.manager->ports.size(), 1u);
}

// A pseudo-terminal that a session holds as its controlling terminal, as a
// shell's terminal is; the session lasts as long as this object.
class SessionTerminal {
  public:
    // The child calls setsid and takes the slave as its controlling terminal with TIOCSCTTY. It
    // reports 'y' or 'n' through the ready pipe, then blocks on the done pipe. If openpty or pipe
    // fails, in_session stays false and the test's assert stops it.
    SessionTerminal() {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        master_ = master;
        path = ::ptsname(master);
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(done[1]);
            ::setsid();
            char c = ::ioctl(slave, TIOCSCTTY, 0) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(done[0], &c, 1);
            ::_exit(0);
        }
        ::close(slave);
        // The write end of done is kept open: the child stays blocked in read, and so keeps its
        // session, until the destructor closes it.
        done_ = done[1];
        char c = 0;
        in_session = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(done[0]);
    }
    // The order matters. Closing done_ gives the child end-of-file so it exits, and only then can
    // waitpid return. Reaping first would wait forever.
    ~SessionTerminal() {
        if (done_ >= 0) ::close(done_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        if (master_ >= 0) ::close(master_);
    }
    std::string path;
    bool in_session = false;

  private:
    int master_ = -1, done_ = -1;
    pid_t pid_ = -1;
};

TEST(SerialPty, TerminalsThatAreNotSerialLinesAreRefused) {
    SessionTerminal session;
    ASSERT_TRUE(session.in_session);
    PtyPair pty;
    ASSERT_TRUE(pty.ready());
    SerialHost host;
    const std::string console = "not a serial port (a console or terminal device)";
    struct Case {
        std::string port, want;
    };
    // Only the socat pty is accepted; the empty text marks it as expected to open.
    std::vector<Case> cases = {
        {"/dev/ptmx", console},
        {session.path, "not a serial port (the pseudo-terminal of a terminal session)"},
        {pty.a, ""},  // a pseudo-terminal made for a serial link, as socat makes
    };
    // Console devices are tried only where they exist on the machine running the test.
    for (const char* other : {"/dev/tty", "/dev/console", "/dev/tty0", "/dev/tty1"})
        if (std::filesystem::exists(other)) cases.push_back({other, console});
    for (const auto& c : cases) {
        auto r = host.call("serial_open", open_args(c.port));
        EXPECT_EQ(r.ok ? "" : r.value.get<std::string>(),
                  c.want.empty() ? "" : "failed to open " + c.port + ": " + c.want)
            << c.port;
    }
    // Only pty.a was opened, so exactly one link remains.
    EXPECT_EQ(host.manager->ports.size(), 1u);
}

TEST(SerialPty, ControlLinesOnAPtyGiveTheSystemsText) {
    PtyPair pty;
    ASSERT_TRUE(pty.ready());
    SerialHost host;
    ASSERT_TRUE(host.call("serial_open", open_args(pty.a)).ok);
    const std::string enotty = "Inappropriate ioctl for device (os error 25)";
    // Ptys refuse the modem-control ioctls. When both lines are given, RTS is tried first and its
    // failure is the answer; the second call sets only DTR and fails on that.
    EXPECT_EQ(host.call("serial_set_signals", {{"id", 1}, {"rts", true}, {"dtr", true}}).value,
              pty.a + ": could not set RTS on: " + enotty);
    EXPECT_EQ(host.call("serial_set_signals", {{"id", 1}, {"dtr", false}}).value,
              pty.a + ": could not set DTR off: " + enotty);
    // With no lines given, nothing is touched and the call succeeds even on a pty.
    auto none = host.call("serial_set_signals", {{"id", 1}});
    EXPECT_TRUE(none.ok);
}

TEST(SerialPty, AWriteNobodyReadsTimesOut) {
    PtyPair pty;
    ASSERT_TRUE(pty.ready());
    SerialHost host;
    // A rate this high leaves the fixed 2 s of the deadline.
    ASSERT_TRUE(host.call("serial_open", open_args(pty.a, 4000000000u)).ok);
    // 4 << 20 is 4194304 bytes, the total shown in the error text. Nobody reads from b, so the pty
    // fills up and the write cannot finish.
    const std::string big(4 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    auto r = host.call("serial_write", {{"id", 1}, {"data", b64(big)}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok);
    // "write to {port} timed out: {sent} of 4194304 bytes sent"
    const std::string text = r.value.get<std::string>();
    const std::string head = "write to " + pty.a + " timed out: ";
    const std::string tail = " of 4194304 bytes sent";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    ASSERT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    // Cuts the sent count out from between the fixed head and tail and checks it is a plain
    // decimal number below the total.
    const std::string sent = text.substr(head.size(), text.size() - head.size() - tail.size());
    ASSERT_EQ(sent.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_LT(std::stoul(sent), big.size());
    EXPECT_GE(took, 2s);
}

// --- the fake port: what a pty cannot show ---

struct FakeHost {
    // The order of these members matters. The opener captures `devices` by this, and COM3 must
    // exist before the host opens anything. The host is destroyed first, so its destructor closes
    // links while the devices are still alive.
    FakeDevices devices;
    std::shared_ptr<FakeDevice> com3 = devices.add("COM3");
    SerialHost host{devices.opener()};
};

TEST(SerialFake, OpeningSetsTheLinesInOrderAndCloseDropsRts) {
    FakeHost f;
    auto id = f.host.call("serial_open", open_args("COM3", 9600, true, false));
    ASSERT_TRUE(id.ok) << id.value;
    // The opener records "open dtr on"; then RTS is set before DTR. Closing adds one more "rts
    // off".
    EXPECT_EQ(f.com3->lines(), (std::vector<std::string>{"open dtr on", "rts off", "dtr on"}));
    EXPECT_TRUE(f.host.call("serial_close", {{"id", 1}}).ok);
    EXPECT_EQ(f.com3->lines(),
              (std::vector<std::string>{"open dtr on", "rts off", "dtr on", "rts off"}));
    ASSERT_TRUE(f.host.events.wait_for("serial-closed", 1, 30s));
    EXPECT_EQ(f.host.closed(1), std::vector<json>{json()});
}

TEST(SerialFake, SignalsSetOnlyWhatIsGiven) {
    FakeHost f;
    ASSERT_TRUE(f.host.call("serial_open", open_args("COM3")).ok);
    struct Case {
        json args;
        std::vector<std::string> added;
        json answer;
    };
    // A null rts is treated like an absent one. Id 2 was never opened, so that call gets the error
    // text and no line changes.
    const Case cases[] = {
        {{{"id", 1}, {"rts", true}}, {"rts on"}, json()},
        {{{"id", 1}, {"dtr", true}, {"rts", nullptr}}, {"dtr on"}, json()},
        {{{"id", 1}}, {}, json()},
        {{{"id", 1}, {"rts", false}, {"dtr", false}}, {"rts off", "dtr off"}, json()},
        {{{"id", 2}, {"rts", true}}, {}, "serial link 2 is not open"},
    };
    for (const auto& c : cases) {
        const size_t before = f.com3->lines().size();
        auto r = f.host.call("serial_set_signals", c.args);
        EXPECT_EQ(r.value, c.answer) << c.args;
        auto lines = f.com3->lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.added) << c.args;
    }
    // A failing RTS leaves DTR alone.
    {
        std::lock_guard lock(f.com3->mu);
        // With rts_error set, set_rts fails before it logs anything, and DTR is never tried, so
        // the log does not grow.
        f.com3->rts_error = "the line is stuck";
    }
    const size_t before = f.com3->lines().size();
    EXPECT_EQ(f.host.call("serial_set_signals", {{"id", 1}, {"rts", true}, {"dtr", true}}).value,
              "COM3: could not set RTS on: the line is stuck");
    EXPECT_EQ(f.com3->lines().size(), before);
}

TEST(SerialFake, AReadErrorEndsTheLinkWithItsText) {
    FakeHost f;
    ASSERT_TRUE(f.host.call("serial_open", open_args("COM3")).ok);
    {
        std::lock_guard lock(f.com3->mu);
        // The fake checks read_error before the queue, so the next read fails and the queued bytes
        // are never delivered. notify() wakes the reader from its poll on `arrived`.
        f.com3->incoming.push_back({1, 2, 3});
        f.com3->read_error = "the cable was pulled";
    }
    f.com3->notify();
    ASSERT_TRUE(f.host.events.wait_for("serial-closed", 1, 30s));
    EXPECT_EQ(f.host.closed(1), std::vector<json>{json("COM3 closed: the cable was pulled")});
    // "AQ==" decodes, so the answer is that link 1 is closed. "AQ=" does not decode, and its
    // decoding error is returned first.
    EXPECT_EQ(f.host.call("serial_write", {{"id", 1}, {"data", "AQ=="}}).value,
              "serial link 1 is not open");
    EXPECT_EQ(f.host.call("serial_write", {{"id", 1}, {"data", "AQ="}}).value,
              decode_payload("AQ=").error());
}

TEST(SerialFake, APageLoadDuringOpeningFailsItAndDropsRts) {
    FakeDevices devices;
    auto com3 = devices.add("COM3");
    // Set after the host is built. The opener dereferences it only when called, which is by then.
    std::shared_ptr<SerialManager>* manager_slot = nullptr;
    auto inner = devices.opener();
    // The page changes while the port is being opened.
    SerialHost host([&](const std::string& name, uint32_t baud, bool dtr) {
        (*manager_slot)->take_all_for_page_load();
        return inner(name, baud, dtr);
    });
    manager_slot = &host.manager;
    auto r = host.call("serial_open", open_args("COM3", 9600, false, true));
    // The page load runs inside the open, so the finished open is failed and its RTS dropped. The
    // id it took is used up, so next_id is 2 and no link is kept.
    EXPECT_EQ(r.value, "failed to open COM3: the window loaded another page while it was opening");
    EXPECT_EQ(com3->lines().back(), "rts off");
    EXPECT_EQ(host.manager->ports.next_id(), 2u) << "the id it took is spent";
    EXPECT_TRUE(host.manager->ports.empty());
}

TEST(SerialFake, LeftPortsCloseAtOnceUnlessAWriterHoldsThem) {
    FakeHost f;
    auto com10 = f.devices.add("COM10");
    ASSERT_TRUE(f.host.call("serial_open", open_args("COM10")).ok);
    ASSERT_TRUE(f.host.call("serial_open", open_args("COM3")).ok);
    {
        std::lock_guard lock(com10->mu);
        com10->hold_writes = true;
    }
    // COM10 is id 1. Its write blocks in the fake until release_writes, and wait_writing confirms
    // the writer is inside write().
    auto stuck = std::async(std::launch::async, [&] {
        return f.host.call("serial_write", {{"id", 1}, {"data", "AQ=="}});
    });
    ASSERT_TRUE(com10->wait_writing(2s));

    auto links = f.host.manager->take_all_for_page_load();
    // Natural order puts COM3 before COM10, which plain string order would reverse. The records
    // come back in this order.
    std::sort(links.begin(), links.end(), [](const auto& x, const auto& y) {
        return natural_key(x->name) < natural_key(y->name);
    });
    for (auto& l : links)
        l->stop();
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    // COM3 closes at once. COM10 is held by its writer, so the call waits out the 300 ms deadline
    // before returning.
    auto records = close_left_serial_ports(std::move(links), deadline);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "COM3");
    EXPECT_TRUE(records[0].closed_at_once);
    EXPECT_EQ(records[1].name, "COM10");
    EXPECT_FALSE(records[1].closed_at_once);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    // The one page load above moved the generation from 0 to 1.
    EXPECT_EQ(f.host.manager->ports.generation(), 1u);

    // The late RTS drop happens once the writer lets go.
    com10->release_writes();
    EXPECT_TRUE(stuck.get().ok);
    EXPECT_TRUE(test::eventually([&] { return com10->lines().back() == "rts off"; }));
    ASSERT_TRUE(f.host.events.wait_for("serial-closed", 2, 30s));
}

// At quit the host stops the areas before the window's event queue goes: a
// reader that is still emitting is joined by its manager, and no thread keeps
// a share of the events afterwards.
struct CountingSink : EventSink {
    // Counts only "serial-data" events; every other event is dropped.
    std::atomic<size_t> data{0};
    void emit(std::string_view name, nlohmann::ordered_json) override {
        if (name == "serial-data") data.fetch_add(1);
    }
};

TEST(SerialShutdown, ReadersStillEmittingEndBeforeTheEventsGo) {
    FakeDevices devices;
    for (const char* name : {"COM3", "COM4"})
        devices.add(name)->endless = {0x55, 0xaa};
    auto sink = std::make_shared<CountingSink>();
    std::weak_ptr<EventSink> weak = sink;
    {
        ManagedState state;
        auto manager = std::make_shared<SerialManager>(devices.opener());
        state.manage(manager);
        Host host;
        host.add_shutdown_step(shut_down_serial);
        for (const char* name : {"COM3", "COM4"})
            ASSERT_TRUE(open_serial_link(manager, *sink, name, 9600, false, true,
                                         manager->ports.generation()));
        // Waits until the readers are busy emitting, so the shutdown happens while they are still
        // in the middle of it.
        ASSERT_TRUE(test::eventually([&] { return sink->data.load() >= 1000; }))
            << "the readers never emitted";

        // The shutdown step must join both readers: no event may come in after it returns, even
        // after the manager and the state are let go.
        host.shut_down(state);
        const size_t after = sink->data.load();
        for (const char* name : {"COM3", "COM4"})
            EXPECT_EQ(devices.by_name[name]->lines().back(), "rts off") << name;
        manager.reset();
        state.clear();
        EXPECT_EQ(sink->data.load(), after) << "a reader emitted after the shutdown";
    }
    sink.reset();
    // Once the test drops its own share, no reader thread may still hold the sink.
    EXPECT_TRUE(weak.expired()) << "a thread still holds the events";
}

}  // namespace
}  // namespace corvane::serial_testing
