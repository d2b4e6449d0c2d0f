// The page-load cleanup over real page databases, TCP sockets on loopback and
// fake serial ports, driven through the command rows as a page would.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../serial/fake_port.hpp"
#include "db/commands.hpp"
#include "db/install.hpp"
#include "eventually.hpp"
#include "modem/install.hpp"
#include "page_load/page_load.hpp"
#include "router_harness.hpp"
#include "serial/commands.hpp"
#include "serial/install.hpp"
#include "tcp/commands.hpp"
#include "tcp/install.hpp"
#include "tcp/tcp_manager.hpp"
#include "temp_dir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using serial_testing::FakeDevice;
using serial_testing::FakeDevices;

// Every note the cleanup writes starts with this text, and the tests compare whole notes as this
// prefix plus the items joined by ", ".
constexpr const char* kPrefix =
    "the window loaded a page: closed what the page before it left open: ";

// A loopback port that accepts connections into its backlog; not the page's.
struct OutsideListener {
    // If socket() fails here, bind fails too and port stays 0, which the test catches with
    // ASSERT_NE before it connects.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    OutsideListener() {
        sockaddr_in a{};
        // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads the
        // chosen port back into a. The backlog of 8 lets a connect finish without anyone calling
        // accept.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    // Closing the listening socket also drops any connection still waiting in its backlog.
    ~OutsideListener() { ::close(fd); }
};

class PageLoad : public ::testing::Test {
  protected:
    // The fake ports must exist before the opener is taken from devices. Each manager goes into
    // app.state, where the commands and closers look it up, and its closer is added to host; the
    // expected notes list the areas in this same order: databases, TCP, serial.
    PageLoad() {
        com2 = devices.add("COM2");
        com10 = devices.add("COM10");
        db = std::make_shared<DbManager>(folder.path(), SecretText(std::string(64, 'a')));
        tcp = new_tcp_manager();
        serial = std::make_shared<SerialManager>(devices.opener());
        app.state.manage(db);
        app.state.manage(tcp);
        app.state.manage(serial);
        register_db_commands(app.router);
        register_tcp_commands(app.router);
        register_serial_commands(app.router);
        host.add_page_load_closer(db_page_load_closer());
        host.add_page_load_closer(tcp_page_load_closer());
        host.add_page_load_closer(serial_page_load_closer());
    }
    ~PageLoad() override {
        // Serial and TCP links are closed before the managers are released, so that their reader
        // and closing threads can let go of them first.
        close_serial_for_page_load(*serial);
        close_tcp_for_page_load(*tcp);
        // Ours and the state's: the readers and the closing threads let go.
        EXPECT_TRUE(test::eventually([&] { return serial.use_count() <= 2; }));
        db.reset();
        tcp.reset();
        serial.reset();
        app.shutdown();
    }

    // The answer, or {"rejected": text}.
    json call(std::string name, json args) {
        // Turning a rejection into {"rejected": text} lets a test check for failure with
        // contains("rejected") and still compare a success to json().
        auto a = app.call(std::move(name), std::move(args));
        return a.ok ? a.value : json{{"rejected", a.text}};
    }

    void load(PageLoadKind kind = PageLoadKind::Started,
              std::string_view url = "corvane://localhost/index.html") {
        // Each note the cleanup writes goes into notes, and journal() then drains it, so every
        // check sees only the notes of the loads since the last check.
        on_page_load(host, app.state, kind, url,
                     [this](const std::string& text) { notes.push_back(text); });
    }

    // The notes written since the last look.
    std::vector<std::string> journal() { return std::exchange(notes, {}); }

    // One null entry means the id reported exactly one end, and that end carried no error.
    std::vector<json> closed_errors(const char* event, uint32_t id) const {
        std::vector<json> out;
        for (const auto& e : app.events.named(event))
            if (e.payload["id"] == id) out.push_back(e.payload["error"]);
        return out;
    }

    test::TempDir folder;
    std::vector<std::string> notes;
    FakeDevices devices;
    std::shared_ptr<FakeDevice> com2, com10;
    test::RouterHarness app;
    std::shared_ptr<DbManager> db;
    std::shared_ptr<TcpManager> tcp;
    std::shared_ptr<SerialManager> serial;
    Host host;
};

json sql(const char* name, const char* text) {
    return {{"name", name}, {"sql", text}, {"params", json::array()}};
}

// RTS starts high, so a closed port shows up as "rts off" being the last line the fake device
// recorded.
json serial_args(const char* port) {
    return {{"port", port}, {"baudRate", 9600}, {"dtr", false}, {"rts", true}};
}

TEST_F(PageLoad, ClosesEverythingTheOldPageLeftAndNotesItOnce) {
    // The databases are opened as b, a, c, but the note lists them as a, b, c.
    for (const char* name : {"b", "a", "c"})
        ASSERT_EQ(call("db_open", {{"name", name}}), json()) << name;
    ASSERT_FALSE(call("db_execute", sql("c", "CREATE TABLE t (x)")).contains("rejected"));
    // BEGIN without a COMMIT leaves c inside a transaction, and the cleanup has to roll it back;
    // the count of 0 further down checks this.
    ASSERT_FALSE(call("db_execute", sql("c", "BEGIN")).contains("rejected"));
    ASSERT_FALSE(call("db_execute", sql("c", "INSERT INTO t VALUES (1)")).contains("rejected"));

    OutsideListener outside;
    ASSERT_NE(outside.port, 0);
    // Port 0 gives each listener a free port of its own. The three listeners appear in the note as
    // "3 listening ports".
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(call("tcp_listen", {{"port", 0}, {"network", false}}).contains("id"));
    const json conn =
        call("tcp_connect", {{"host", "127.0.0.1"}, {"port", outside.port}, {"timeoutMs", 5000}});
    ASSERT_TRUE(conn.is_number()) << conn;

    const json id10 = call("serial_open", serial_args("COM10"));
    const json id2 = call("serial_open", serial_args("COM2"));
    ASSERT_TRUE(id10.is_number() && id2.is_number()) << id10 << id2;
    // A writer stuck inside COM10 holds its port lock through the cleanup.
    {
        // hold_writes is set under the device's mutex, so the write below blocks inside COM10.
        // wait_writing makes sure that write has started before the load begins.
        std::lock_guard lock(com10->mu);
        com10->hold_writes = true;
    }
    auto stuck = std::async(std::launch::async, [&] {
        return call("serial_write", {{"id", id10}, {"data", "AQ=="}});
    });
    ASSERT_TRUE(com10->wait_writing(2s));

    // The load must take at least a second, because it waits on COM10's held port lock before it
    // gives up and notes the port as still in use.
    const auto start = std::chrono::steady_clock::now();
    load();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s) << "waited for the stuck port";

    EXPECT_EQ(journal(),
              std::vector<std::string>{
                  std::string(kPrefix) +
                  "the database a, the database b, the database c (in a transaction that page "
                  "never finished, which was rolled back), 1 TCP socket, 3 listening ports, the "
                  "serial port COM2, the serial port COM10 (something was still using it, so it "
                  "may not open again at once)"});
    // Each load moves the TCP and serial generations up by one from 0, even when a port could not
    // be closed cleanly.
    EXPECT_EQ(tcp->links.generation(), 1u);
    EXPECT_EQ(serial->ports.generation(), 1u);
    EXPECT_EQ(com2->lines().back(), "rts off");

    // The old page's ids report their ends; the stuck writer finishes, then RTS drops.
    com10->release_writes();
    EXPECT_EQ(stuck.get(), json());
    EXPECT_TRUE(app.events.wait_for("serial-closed", 2, 30s));
    EXPECT_TRUE(app.events.wait_for("tcp-closed", 1, 30s));
    EXPECT_EQ(closed_errors("serial-closed", id2.get<uint32_t>()), std::vector<json>{json()});
    EXPECT_EQ(closed_errors("serial-closed", id10.get<uint32_t>()), std::vector<json>{json()});
    EXPECT_EQ(closed_errors("tcp-closed", conn.get<uint32_t>()), std::vector<json>{json()});
    EXPECT_TRUE(test::eventually([&] { return com10->lines().back() == "rts off"; }))
        << com10->lines().back();

    // The unfinished transaction is gone; the commands see closed links.
    ASSERT_EQ(call("db_open", {{"name", "c"}}), json());
    EXPECT_EQ(call("db_query", sql("c", "SELECT count(*) AS n FROM t")),
              json::parse(R"([{"n":0}])"));
    EXPECT_EQ(call("serial_write", {{"id", id2}, {"data", "AQ=="}}),
              json({{"rejected", fmt::format("serial link {} is not open", id2.get<uint32_t>())}}));
    // A second load closes what the new page opened, and only that.
    load();
    EXPECT_EQ(journal(), std::vector<std::string>{std::string(kPrefix) + "the database c"});
}

TEST_F(PageLoad, OnlyAStartedLoadOfAnAppPageActs) {
    ASSERT_EQ(call("db_open", {{"name", "a"}}), json());
    // The load is ignored when it is a finished load, a different scheme, a host that only starts
    // with "localhost", or about:blank. A serial generation still at 0 shows that no cleanup ran.
    const std::pair<PageLoadKind, const char*> ignored[] = {
        {PageLoadKind::Finished, "corvane://localhost/index.html"},
        {PageLoadKind::Started, "sstv://localhost/picture.png"},
        {PageLoadKind::Started, "https://example.com/"},
        {PageLoadKind::Started, "corvane://localhostile/index.html"},
        {PageLoadKind::Started, "about:blank"},
    };
    for (const auto& [kind, url] : ignored) {
        load(kind, url);
        EXPECT_EQ(serial->ports.generation(), 0u) << url;
    }
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(call("db_query", sql("a", "SELECT 1 AS one")), json::parse(R"([{"one":1}])"));
    // A URL with no path still counts as an app page.
    load(PageLoadKind::Started, "corvane://localhost");
    EXPECT_EQ(journal(), std::vector<std::string>{std::string(kPrefix) + "the database a"});
}

TEST_F(PageLoad, NothingOpenWritesNoNoteButStillAdvancesTheGenerations) {
    // With nothing open there are no items, so no note is written, yet both generations still
    // advance.
    load();
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(tcp->links.generation(), 1u);
    EXPECT_EQ(serial->ports.generation(), 1u);
}

TEST_F(PageLoad, LaterAreasRunThroughTheirClosersInOrder) {
    ASSERT_EQ(call("db_open", {{"name", "a"}}), json());
    std::vector<std::string> steps;
    PageLoadCloser sstv;
    sstv.stage = PageLoadStage::StopWork;
    // Getting an array back means database a is still open, which shows that StopWork closers run
    // before the database closer does.
    sstv.close = [&](const ManagedState&) {
        // Nothing is closed before the SSTV send has ended.
        steps.push_back(call("db_query", sql("a", "SELECT 1 AS one")).is_array() ? "sstv, db open"
                                                                                 : "sstv, db shut");
        return std::vector<std::string>{};
    };
    PageLoadCloser cw;
    cw.stage = PageLoadStage::StopWork;
    cw.close = [&](const ManagedState&) {
        steps.push_back("cw");
        return std::vector<std::string>{};
    };
    bool registered = false;
    PageLoadCloser modems;
    // Once the StopWork closers have run, a false from ready stops the cleanup: nothing is closed
    // and the serial generation stays at 0.
    modems.ready = [&](const ManagedState&) {
        steps.push_back("modems registered?");
        return registered;
    };
    // This closer runs after the serial closer (generation 1 is already visible), and its item is
    // placed after the database item in the note.
    modems.close = [&](const ManagedState&) {
        steps.push_back(
            fmt::format("modems stopped, serial generation {}", serial->ports.generation()));
        return std::vector<std::string>{"2 audio modems"};
    };
    // Installed after the links' closers, as the areas are; the stopping
    // stage still runs first.
    host.add_page_load_closer(modems);
    host.add_page_load_closer(sstv);
    host.add_page_load_closer(cw);

    load();  // no modem registry: nothing is closed
    EXPECT_EQ(steps, (std::vector<std::string>{"sstv, db open", "cw", "modems registered?"}));
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(serial->ports.generation(), 0u);

    steps.clear();
    registered = true;
    load();
    EXPECT_EQ(steps, (std::vector<std::string>{"sstv, db open", "cw", "modems registered?",
                                               "modems stopped, serial generation 1"}));
    EXPECT_EQ(journal(),
              std::vector<std::string>{std::string(kPrefix) + "the database a, 2 audio modems"});
}

// Each area's items, in the cleanup's order, joined into the one note.
TEST(PageLoadNote, ItemsInOrderWithTheirCounts) {
    struct Case {
        std::vector<ClosedDatabase> databases;
        TcpPageLoadClosed tcp;
        std::vector<ClosedSerialPort> serial_ports;
        size_t modems = 0;
        std::optional<std::string> want;
    };
    // An empty input gives no note at all. Counts of 1 use the singular ("the audio modem", "1
    // listening port"), larger counts use the plural, and the first number in the TCP pair is the
    // number of sockets.
    const Case cases[] = {
        {{}, {}, {}, 0, std::nullopt},
        {{{"x", false}}, {0, 0}, {}, 1, "the database x, the audio modem"},
        {{}, {2, 1}, {}, 0, "2 TCP sockets, 1 listening port"},
        {{}, {1, 3}, {}, 0, "1 TCP socket, 3 listening ports"},
        {{}, {0, 0}, {{"/dev/ttyUSB0", true}}, 2, "the serial port /dev/ttyUSB0, 2 audio modems"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> items;
        // The parts are taken in the cleanup's order (databases, TCP, serial, modems), and
        // page_load_note joins them behind kPrefix.
        for (auto part : {database_note_items(c.databases), tcp_note_items(c.tcp),
                          serial_note_items(c.serial_ports), modem_note_items(c.modems)})
            items.insert(items.end(), part.begin(), part.end());
        auto note = page_load_note(items);
        EXPECT_EQ(note, c.want ? std::optional(kPrefix + *c.want) : std::nullopt);
    }
}

}  // namespace
}  // namespace corvane
