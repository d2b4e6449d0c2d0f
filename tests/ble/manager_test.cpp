// The manager over an in-memory library: failures of the adapter and the scan,
// the end of the event stream, a silently dropped link and a scan kept for a
// search.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "ble/ble_manager.hpp"
#include "core/recording_event_sink.hpp"
#include "eventually.hpp"
#include "fake_backend.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ble_testing::FakeBackend;
using ble_testing::FakeDevice;
using ble_testing::FakeWorld;

const BtAddress kTnc{0xA0, 0, 0, 0, 0, 1};

// Whether a thread of this process has that name now; an ended thread has none.
bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

struct Fixture {
    explicit Fixture(std::chrono::milliseconds tick = 50ms,
                     std::chrono::milliseconds search = 400ms) {
        BleTimings t;
        t.search = search;
        t.rescan = 200ms;
        t.settle = 50ms;
        t.tick = tick;
        manager = std::make_shared<BleManager>(std::make_shared<FakeBackend>(world), t);
    }
    void add(const BtAddress& a, bool connected = false) {
        FakeDevice d;
        d.props.address = a;
        d.props.name = "TNC";
        d.props.random = false;
        d.connected = connected;
        d.characteristics = {{"0000ffe0-0000-1000-8000-00805f9b34fb",
                              "0000ffe1-0000-1000-8000-00805f9b34fb", 0x10, ""}};
        std::lock_guard lock(world->mu);
        world->devices[a] = d;
    }
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    RecordingEventSink events;
    std::shared_ptr<BleManager> manager;
};

TEST(BleManagerFailures, AdapterListingAndWatchingFailuresKeepNothing) {
    Fixture f;
    f.world->list_error = "no radio service";
    auto state = f.manager->state(f.events);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "failed to list Bluetooth adapters: no radio service");
    f.world->list_error.clear();
    f.world->watch_error = "stream refused";
    auto scan = f.manager->scan_start(f.events);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), "failed to watch the Bluetooth adapter: stream refused");
    f.world->watch_error.clear();  // the next command asks again
    EXPECT_EQ(f.manager->state(f.events)->dump(), R"({"available":true,"poweredOn":true})");
}

TEST(BleManagerFailures, ScanStartAndStopFailures) {
    Fixture f;
    f.world->start_error = "busy";
    auto r = f.manager->scan_start(f.events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to start a Bluetooth scan: busy");
    // Scan wanted went back to false: a stop has nothing to stop.
    ASSERT_TRUE(f.manager->scan_stop());
    EXPECT_EQ(f.world->stops, 0);

    f.world->start_error.clear();
    ASSERT_TRUE(f.manager->scan_start(f.events));
    EXPECT_TRUE(f.world->scanning);
    f.world->stop_error = "adapter gone";
    auto s = f.manager->scan_stop();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "failed to stop the Bluetooth scan: adapter gone");
    ASSERT_TRUE(f.manager->scan_stop());  // not running any more: nothing asked
    EXPECT_EQ(f.world->stops, 1);
}

TEST(BleManagerLoop, TheEndOfTheEventStreamIsNotedAndCommandsGoOn) {
    Fixture f;
    ASSERT_TRUE(f.manager->scan_start(f.events));
    f.add(kTnc);
    f.world->send(BleEventKind::Discovered, kTnc);
    ASSERT_TRUE(f.events.wait_for("ble-device", 1, 30s));
    testing::internal::CaptureStderr();
    f.world->end_stream();
    // The loop notes the end, then its thread ends.
    ASSERT_TRUE(test::eventually([] { return !thread_named("ble-adapter"); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ble: the adapter's event stream ended\n");
    EXPECT_TRUE(f.manager->state(f.events));
    EXPECT_TRUE(f.manager->connect("A0:00:00:00:00:01", std::nullopt, f.events));
}

TEST(BleManagerLinks, ASilentlyDroppedLinkIsReportedBeforeConnectingAgain) {
    Fixture f(std::chrono::hours(1));  // the loop's checks never come
    f.add(kTnc);
    ASSERT_TRUE(f.manager->connect("a0-00-00-00-00-01", std::nullopt, f.events));
    std::this_thread::sleep_for(50ms);  // past the loop's first tick
    {
        std::lock_guard lock(f.world->mu);
        f.world->devices[kTnc].connected = false;
    }
    auto again = f.manager->connect("A0:00:00:00:00:01", std::nullopt, f.events);
    ASSERT_TRUE(again);
    auto gone = f.events.named("ble-disconnected");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].text, R"({"id":"A0:00:00:00:00:01"})");
    EXPECT_TRUE(f.manager->link("A0:00:00:00:00:01"));
}

TEST(BleManagerLinks, AScanStoppedDuringASearchRunsUntilTheSearchEnds) {
    // A search long enough for the steps below on a loaded machine.
    Fixture f(50ms, 3s);
    auto search = std::async(std::launch::async, [&] {
        return f.manager->connect("A0:00:00:00:00:02", std::string("TNC"), f.events);
    });
    // The search started the scan; the page's own scan joins it and then stops.
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(f.world->mu);
        return f.world->starts == 1;
    }));
    ASSERT_TRUE(f.manager->scan_start(f.events));
    ASSERT_TRUE(f.manager->scan_stop());
    EXPECT_TRUE(f.world->scanning);
    // While only the search scans, devices are sighted but not reported.
    f.add(kTnc);
    f.world->send(BleEventKind::Discovered, kTnc);
    auto r = search.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Bluetooth device A0:00:00:00:00:02 was not found nearby");
    EXPECT_FALSE(f.world->scanning);
    EXPECT_TRUE(f.events.named("ble-device").empty());
    EXPECT_EQ(f.manager->recent_sightings(BleClock::now() - 1min).size(), 1u);
}

TEST(BleManagerLinks, APublicDeviceThatRefusesFailsWithTheConnectFailure) {
    Fixture f;
    f.add(kTnc);
    {
        std::lock_guard lock(f.world->mu);
        f.world->devices[kTnc].connect_error = "Timed out after 20s";
    }
    auto r = f.manager->connect("A0:00:00:00:00:01", std::string("TNC"), f.events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to connect to A0:00:00:00:00:01: Timed out after 20s");
    std::lock_guard lock(f.world->mu);
    EXPECT_FALSE(f.world->devices[kTnc].connected);
    EXPECT_EQ(f.world->starts, 0);  // no search by name for a public address
}

}  // namespace
}  // namespace corvane
