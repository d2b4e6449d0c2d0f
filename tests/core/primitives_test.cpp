#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <typeindex>
#include <vector>

#include "core/channel.hpp"
#include "core/managed_state.hpp"
#include "core/stop_signal.hpp"
#include "core/thread_util.hpp"
#include "core/watch.hpp"
#include "core/worker.hpp"
#include "eventually.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManySendersDeliverEverythingThenClose) {
    constexpr int kSenders = 8, kEach = 5000;
    auto [tx, rx] = make_channel<int>(16);  // small: senders block and wake often
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([s, tx = tx]() mutable {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(tx.send(s * kEach + i));
        });
    }
    tx.reset();  // only the threads' copies keep it open now
    std::vector<int> last(kSenders, -1);
    std::set<int> seen;
    while (auto v = rx.recv()) {
        int s = *v / kEach;
        EXPECT_GT(*v, last[s]) << "one sender's values arrive in order";
        last[s] = *v;
        seen.insert(*v);
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(seen.size(), size_t{kSenders * kEach});
}

TEST(Channel, ClosedReceiverFailsSendsAndWakesBlockedSender) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(tx.try_send(2), SendStatus::Full);
    std::atomic<bool> result{true};
    std::thread blocked([&, tx = tx]() mutable { result = tx.send(3); });
    std::this_thread::sleep_for(20ms);
    rx.close();
    blocked.join();
    EXPECT_FALSE(result.load());
    EXPECT_EQ(tx.try_send(4), SendStatus::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ReceiveTimesOutThenSeesTheEnd) {
    auto [tx, rx] = make_channel<std::string>(4);
    std::optional<std::string> out;
    EXPECT_EQ(rx.recv_for(10ms, out), RecvStatus::Empty);
    tx.send("last");
    tx.reset();
    EXPECT_EQ(rx.recv_for(10ms, out), RecvStatus::Received);
    EXPECT_EQ(out, "last");
    EXPECT_EQ(rx.recv_for(10ms, out), RecvStatus::Closed);
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(StopSignal, GivenOnceFromAnyThreadWakesEveryWaiter) {
    StopSignal stop;
    std::atomic<int> woke{0}, callbacks{0};
    stop.on_stop([&] { ++callbacks; });
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i)
        waiters.emplace_back([&, s = stop] {
            if (s.wait_for(5s)) ++woke;
        });
    std::atomic<int> gave{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 4; ++i)
        stoppers.emplace_back([&, s = stop]() mutable { gave += s.stop() ? 1 : 0; });
    for (auto& t : stoppers)
        t.join();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(gave.load(), 1);
    EXPECT_EQ(woke.load(), 6);
    EXPECT_EQ(callbacks.load(), 1);
    bool late = false;
    stop.on_stop([&] { late = true; });  // already given: runs at once
    EXPECT_TRUE(late);
    EXPECT_FALSE(StopSignal().wait_for(1ms));
}

TEST(Watch, WaiterSeesTheValueItWaitsFor) {
    WatchedFlag flag(false);
    std::thread setter([f = flag]() mutable {
        std::this_thread::sleep_for(10ms);
        f.set(true);
    });
    EXPECT_TRUE(flag.wait_until([](bool v) { return v; }, 5s));
    setter.join();
    EXPECT_EQ(flag.version(), 1u);
    Watch<int> level(3);
    EXPECT_EQ(level.wait_until([](int v) { return v > 5; }, 1ms), 3);
}

// Managed objects go in the reverse of their registration, whatever their types.
TEST(ManagedState, ReleasesTheLastRegisteredFirst) {
    std::vector<int> released;
    struct Tracked {
        std::vector<int>* log;
        int n;
        ~Tracked() { log->push_back(n); }
    };
    struct A : Tracked {};
    struct B : Tracked {};
    struct C : Tracked {};
    ManagedState state;
    ASSERT_TRUE(state.manage(std::make_shared<B>(B{{&released, 1}})));
    ASSERT_TRUE(state.manage(std::make_shared<C>(C{{&released, 2}})));
    ASSERT_TRUE(state.manage(std::make_shared<A>(A{{&released, 3}})));
    EXPECT_FALSE(state.manage(std::make_shared<C>(C{{&released, 4}})));
    released.clear();  // the refused one and the temporaries
    state.clear();
    EXPECT_EQ(released, (std::vector<int>{3, 2, 1}));
    EXPECT_FALSE(state.get<A>());
}

// Lookups from several threads while the objects are cleared and registered
// again: each finds the object whole or finds none (the sanitizer build
// catches one read after its release).
TEST(ManagedState, LookupsWhileClearedFindTheObjectWholeOrNone) {
    struct Box {
        int value = 7;
    };
    ManagedState state;
    ASSERT_TRUE(state.manage(std::make_shared<Box>()));
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0}, torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                auto box = state.get<Box>();
                if (box && box->value != 7) torn.fetch_add(1);
                lookups.fetch_add(1);
                // Between lookups the lock is free: on a loaded machine the
                // clearing thread would otherwise wait whole time slices for it.
                std::this_thread::yield();
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        // Each round lets the readers in at least once.
        const int seen = lookups.load();
        while (lookups.load() < seen + 3)
            std::this_thread::yield();
        state.clear();
        ASSERT_TRUE(state.manage(std::make_shared<Box>()));
    }
    done = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(ThreadName, CutTo15BytesAtCharacterBoundary) {
    EXPECT_EQ(cut_thread_name("modem-audio"), "modem-audio");
    EXPECT_EQ(cut_thread_name("modem-ptt-watchdog"), "modem-ptt-watch");
    EXPECT_EQ(cut_thread_name("serial-1-/dev/ttyUSB0"), "serial-1-/dev/t");
    // "é" is two bytes at offsets 14-15: it must not be split.
    EXPECT_EQ(cut_thread_name("serial-12-COM1\xc3\xa9x"), "serial-12-COM1");
    std::thread t([] {
        set_current_thread_name("modem-ptt-watchdog");
        EXPECT_EQ(current_thread_name(), "modem-ptt-watch");
    });
    t.join();
}

// A started thread has its name and its stop token; a throw ends only it.
TEST(StartThread, NamedStoppedAndJoinedAsItGoes) {
    std::string name;
    {
        Worker t;
        ASSERT_TRUE(t.start("named-worker", [&](std::stop_token stop) {
            name = current_thread_name();
            while (!stop.stop_requested())
                std::this_thread::sleep_for(1ms);
        }));
    }
    EXPECT_EQ(name, "named-worker");
}

// A throw out of any thread body ends only that thread, and says so in one
// line that names the thread and what was thrown.
TEST(StartThread, AThrowEndsOnlyItsThreadWithALine) {
    struct Case {
        const char* name;
        std::function<void()> run;  // starts a thread that throws, and waits for its end
        std::string line;
    };
    const Case cases[] = {
        {"worker, an exception",
         [] {
             Worker w;
             ASSERT_TRUE(w.start("thrower", [] { throw std::runtime_error("boom"); }));
             w.stop();
         },
         "thrower: the thread ended on an exception: boom\n"},
        {"worker, not an exception type",
         [] {
             Worker w;
             ASSERT_TRUE(w.start("odd-thrower", [](std::stop_token) { throw 7; }));
             w.stop();
         },
         "odd-thrower: the thread ended on an exception: an exception of unknown type\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        c.run();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
    }
}

// A worker sees a stop asked before it ran, its end can be waited for with a
// deadline, a join past its deadline leaves the thread to the finisher, and
// an owner dropped on the worker itself lets it finish alone.
TEST(Worker, StopsWaitsAndHandsWhatOutlivesItsWaitToTheFinisher) {
    Worker early;
    early.request_stop();
    std::atomic<bool> saw_stop{false};
    ASSERT_TRUE(
        early.start("early", [&](std::stop_token stop) { saw_stop = stop.stop_requested(); }));
    early.stop();
    EXPECT_TRUE(saw_stop.load());
    EXPECT_TRUE(early.ended());

    Worker held;
    StopSignal release;
    ASSERT_TRUE(held.start("held", [release](std::stop_token) { release.wait(); }));
    EXPECT_FALSE(held.wait_ended(std::chrono::steady_clock::now() + 20ms));
    EXPECT_FALSE(held.ended());
    release.stop();
    EXPECT_TRUE(held.wait_ended(std::chrono::steady_clock::now() + 30s));
    EXPECT_TRUE(held.join_until(std::chrono::steady_clock::now()));

    // A bounded stop returns at its deadline; the join completes later.
    Worker slow;
    StopSignal let_end;
    std::atomic<bool> body_done{false};
    ASSERT_TRUE(slow.start("slow", [let_end, &body_done] {
        let_end.wait();
        body_done = true;
    }));
    slow.request_stop();
    EXPECT_FALSE(slow.join_until(std::chrono::steady_clock::now() + 10ms));
    EXPECT_FALSE(slow.running());
    let_end.stop();
    finish_late_joins();
    EXPECT_TRUE(body_done.load());

    // Quit's wait is bounded: what still runs at its deadline is named and
    // let go of, and ends on its own later.
    Worker hung;
    StopSignal let_hung_end;
    StopSignal hung_done;
    ASSERT_TRUE(hung.start("hung-close", [let_hung_end, hung_done]() mutable {
        let_hung_end.wait();
        hung_done.stop();
    }));
    EXPECT_FALSE(hung.join_until(std::chrono::steady_clock::now()));
    EXPECT_EQ(finish_late_joins(std::chrono::steady_clock::now()),
              std::vector<std::string>{"hung-close"});
    let_hung_end.stop();
    EXPECT_TRUE(hung_done.wait_for(30s));
    EXPECT_TRUE(finish_late_joins().empty());

    struct Owner {
        Worker thread;
    };
    auto owner = std::make_shared<Owner>();
    StopSignal finished;
    std::weak_ptr<Owner> watch = owner;
    ASSERT_TRUE(owner->thread.start("self-owner", [owner, finished](std::stop_token) mutable {
        owner.reset();  // the last share: the owner goes here, on its own thread
        finished.stop();
    }));
    owner.reset();
    EXPECT_TRUE(finished.wait_for(30s));
    EXPECT_TRUE(test::eventually([&] { return watch.expired(); }));
    finish_late_joins();
}

// A receive waiting for a value leaves as soon as its stop is asked.
TEST(Channel, ReceiveUntilLeavesOnStop) {
    auto [tx, rx] = make_channel<int>(4);
    std::stop_source stop;
    std::optional<int> got;
    std::thread stopper([&] { stop.request_stop(); });
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1h, got, stop.get_token()),
              RecvStatus::Empty);
    stopper.join();
    EXPECT_FALSE(got);
    ASSERT_TRUE(tx.send(5));
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1h, got, std::stop_token()),
              RecvStatus::Received);
    EXPECT_EQ(got, 5);
    tx.reset();
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1h, got, std::stop_token()),
              RecvStatus::Closed);
}

}  // namespace
}  // namespace corvane

#include "core/os_error.hpp"

namespace corvane {
namespace {
TEST(OsError, SystemTextWithCode) {
    EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}
}  // namespace
}  // namespace corvane

#include "core/restart.hpp"

namespace corvane {

// A restart waits for the main loop to end (so the areas stop before the
// program runs again); with no loop there is nothing to end and nothing is asked.
TEST(Restart, WaitsForTheMainLoopToEnd) {
    EXPECT_FALSE(restart::ask_and_wait());
    EXPECT_FALSE(restart::asked());

    auto [tx, rx] = make_channel<int>(4);
    restart::set_quit([tx = tx]() mutable { (void)tx.send(1); });
    std::atomic<bool> returned{false};
    std::thread page([&] {
        EXPECT_TRUE(restart::ask_and_wait());
        returned = true;
    });
    ASSERT_TRUE(rx.recv().has_value());  // the shell is told to quit
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(restart::asked());
    restart::loop_ended();
    page.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(restart::ask_and_wait());  // the loop has gone
}

}  // namespace corvane
