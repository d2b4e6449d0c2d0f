// The keying gate: keying and unkeying with retries, the watchdog's cut, and
// a late watchdog that must not unkey a newer keying.

#include <gtest/gtest.h>

#include <thread>

#include "eventually.hpp"
#include "fakes.hpp"

namespace corvane::keying_testing {
namespace {

using namespace std::chrono_literals;

// Builds a PttControl over a FakeLine and, when asked, runs ptt_watchdog on its own thread with a
// copy of the shared_ptr.
struct Gate {
    std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
    Notes notes;
    std::shared_ptr<PttControl> control;
    std::thread watchdog;

    explicit Gate(bool with_watchdog = false) {
        control = make_ptt_control(std::make_unique<FakeLine>(log), notes.sink());
        if (with_watchdog) watchdog = std::thread([c = control] { ptt_watchdog(c); });
    }
    ~Gate() { stop(); }
    // May run early and then again from the destructor. Shutdown comes before the join so the
    // watchdog loop can end.
    void stop() {
        shutdown_ptt_control(*control);
        if (watchdog.joinable()) watchdog.join();
    }
};

// The limit is printed in whole seconds, so the 10 to 30 ms limits used here all show as "0 s",
// while 1050 ms shows as "1 s".
const std::string kCutNote =
    "the transmitter was keyed for over 0 s and was unkeyed by the watchdog";

TEST(PttControl, KeysAndUnkeysTheLine) {
    Gate g;
    ASSERT_TRUE(key_transmitter(*g.control, true, 10s));
    ASSERT_TRUE(key_transmitter(*g.control, false));
    EXPECT_EQ(g.log->taken(), (std::vector<std::string>{"on", "off"}));
    EXPECT_TRUE(g.notes.taken().empty());
}

// Each failed unkey adds a numbered note, and the third failure ends the attempts. The line sees
// failures+1 sets, capped at 3: one failure gives 2 ops, three failures give 3.
TEST(PttControl, UnkeyingRetriesThreeTimesWithNotes) {
    struct Case {
        int failures;
        bool released;
        const char* off_answer;  // empty: success
    };
    for (const Case& c : {Case{1, true, ""}, Case{2, true, ""},
                          Case{3, false, "could not unkey the transmitter"}}) {
        Gate g;
        for (int i = 0; i < c.failures; ++i)
            g.log->failures.push_back("EIO " + std::to_string(i + 1));
        auto r = key_transmitter(*g.control, false);
        EXPECT_EQ(r.ok(), c.released);
        if (!c.released) {
            EXPECT_EQ(r.error(), c.off_answer);
        }
        std::vector<std::string> want;
        for (int i = 1; i <= c.failures; ++i)
            want.push_back("could not unkey the transmitter (attempt " + std::to_string(i) +
                           " of 3): EIO " + std::to_string(i));
        EXPECT_EQ(g.notes.taken(), want) << c.failures;
        EXPECT_EQ(g.log->taken().size(), static_cast<size_t>(std::min(c.failures + 1, 3)));
    }
}

// A failed keying is followed by an unkey, so the log shows "on" then "off" although only the "on"
// failed.
TEST(PttControl, AFailedKeyingUnkeysAndSaysWhy) {
    Gate g;
    g.log->failures = {"RTS on /dev/ttyUSB0: No such device (os error 19)"};
    auto r = key_transmitter(*g.control, true, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "could not key the transmitter: RTS on /dev/ttyUSB0: No such device (os error 19)");
    EXPECT_EQ(g.log->taken(), (std::vector<std::string>{"on", "off"}));
}

// The second op's thread must be the watchdog's, which shows the cut came from the watchdog and
// not from the test thread.
TEST(PttControl, WatchdogCutsALongKeyingAndTheSenderHearsOfIt) {
    Gate g(true);
    ASSERT_TRUE(key_transmitter(*g.control, true, 30ms));
    ASSERT_TRUE(test::eventually([&] { return g.log->taken().size() >= 2; }));
    EXPECT_EQ(g.notes.taken(), std::vector<std::string>{kCutNote});
    EXPECT_EQ(g.log->taken(), (std::vector<std::string>{"on", "off"}));
    std::lock_guard lock(g.log->mu);
    EXPECT_EQ(g.log->threads[1], g.watchdog.get_id()) << "the unkey came from elsewhere";
}

// The cut is reported once, to the sender's next unkey, which fails. After that the control keys
// and unkeys normally.
TEST(PttControl, AfterACutTheSendersUnkeyingFailsOnceThenAllIsWell) {
    Gate g(true);
    ASSERT_TRUE(key_transmitter(*g.control, true, 20ms));
    ASSERT_TRUE(test::eventually([&] { return g.log->taken().size() >= 2; }));
    auto r = key_transmitter(*g.control, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the transmitter was keyed for too long and was cut off");
    ASSERT_TRUE(key_transmitter(*g.control, true, 10s));
    EXPECT_TRUE(key_transmitter(*g.control, false));
}

TEST(PttControl, ALimitInWholeSecondsIsNamed) {
    Gate g(true);
    ASSERT_TRUE(key_transmitter(*g.control, true, 1050ms));
    ASSERT_TRUE(test::eventually([&] { return !g.notes.taken().empty(); }));
    EXPECT_EQ(g.notes.taken(),
              std::vector<std::string>{
                  "the transmitter was keyed for over 1 s and was unkeyed by the watchdog"});
}

// Five keyings end well inside their 10 s limit. The notes are read only after stop joins the
// watchdog, so no cut can land after the check.
TEST(PttControl, AKeyingThatEndsInTimeIsNotCut) {
    Gate g(true);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(key_transmitter(*g.control, true, 10s));
        ASSERT_TRUE(key_transmitter(*g.control, false));
    }
    // Whatever the watchdog would do, it has done once it is joined.
    g.stop();
    EXPECT_TRUE(g.notes.taken().empty());
}

// The watchdog times a keying out, and before its unkey reaches the line the
// sender has unkeyed and keyed again: the new keying must stay keyed.
TEST(PttControl, ALateWatchdogLeavesANewerKeyingAlone) {
    auto log = std::make_shared<LineLog>();
    std::shared_ptr<PttControl> control;
    Result<void> off_answer;
    Result<void> on_again;
    // The note runs on the watchdog thread between its cut and its unkey.
    KeyingNote note = [&](const std::string& text) {
        if (text != kCutNote) return;
        off_answer = key_transmitter(*control, false);
        on_again = key_transmitter(*control, true, 10s);
    };
    control = make_ptt_control(std::make_unique<FakeLine>(log), note);
    std::thread watchdog([c = control] { ptt_watchdog(c); });
    ASSERT_TRUE(key_transmitter(*control, true, 10ms));
    // Three ops: the first keying, one unkey, and the note handler's new keying.
    ASSERT_TRUE(test::eventually([&] { return log->taken().size() >= 3; }));
    // The shutdown unkeys once more; a wrong unkey of the watchdog would show
    // as a second "off", made before its thread is joined.
    shutdown_ptt_control(*control);
    watchdog.join();
    EXPECT_EQ(off_answer.error(), "the transmitter was keyed for too long and was cut off");
    EXPECT_TRUE(on_again);
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"on", "off", "on", "off"}));
    // After the join only this test holds the control, so dropping it destroys the line, which
    // logs "released".
    control.reset();
    EXPECT_EQ(log->taken().back(), "released");
}

// With every set failing, the shutdown's unkey tries three times and gives three notes, one per
// attempt. The watchdog adds no note since the 10 s limit was never reached.
TEST(PttControl, ShutdownEndsTheWatchdogAndUnkeys) {
    auto log = std::make_shared<LineLog>();
    Notes notes;
    auto control = make_ptt_control(std::make_unique<FakeLine>(log), notes.sink());
    std::thread watchdog([c = control] { ptt_watchdog(c); });
    ASSERT_TRUE(key_transmitter(*control, true, 10s));
    log->fail_always = true;
    shutdown_ptt_control(*control);
    watchdog.join();
    EXPECT_EQ(notes.taken().size(), 3u);
    EXPECT_EQ(notes.taken().back(),
              "could not unkey the transmitter (attempt 3 of 3): the line is gone");
    control.reset();
    EXPECT_EQ(log->taken(), (std::vector<std::string>{"on", "off", "off", "off", "released"}));
}

}  // namespace
}  // namespace corvane::keying_testing
