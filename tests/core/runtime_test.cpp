/*
 * Tests the Runtime and its BlockingPool. block_on runs labelled work and turns a value, a fail()
 * message or a thrown exception into a Result. run_blocking jobs may all be running at the same
 * time. Shutdown cancels queued jobs through their cancel callbacks and names, by label, the jobs
 * it gave up waiting for. A timer on the runtime's io context fires without error.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <stdexcept>

#include "core/blocking_pool.hpp"
#include "eventually.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A fail() message passes through unchanged; only an exception gets the "<label> did not finish: "
// prefix.
TEST(Runtime, BlockingWorkAnswersOrSaysItDidNotFinish) {
    Runtime rt(2);
    auto ok = rt.block_on<int>("opening COM1", [] { return Result<int>(7); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    auto failed = rt.block_on<int>("opening COM1", []() -> Result<int> { return fail("busy"); });
    EXPECT_EQ(failed.error(), "busy");
    auto thrown = rt.block_on<int>("listing sound devices",
                                   []() -> Result<int> { throw std::runtime_error("boom"); });
    EXPECT_EQ(thrown.error(), "listing sound devices did not finish: boom");
}

// Only two threads are asked for, yet all ten jobs must be running at once before any of them
// proceeds. A pool capped at two would start the later jobs only after earlier ones gave up
// waiting, long after the 5 s check below.
TEST(Runtime, BlockingJobsDoNotWaitBehindEachOther) {
    Runtime rt(2);
    // Ten jobs that each wait for all ten to have started: a fixed small pool would hang.
    constexpr int kJobs = 10;
    std::atomic<int> started{0};
    std::promise<void> all;
    auto all_future = all.get_future().share();
    std::atomic<int> done{0};
    for (int i = 0; i < kJobs; ++i) {
        rt.run_blocking<int>(
            "waiting",
            [&, all_future] {
                // `started` is atomic, so exactly one job sees the count reach kJobs and fulfils
                // the promise.
                if (++started == kJobs) all.set_value();
                all_future.wait_for(5s);
                return Result<int>(0);
            },
            [&](Result<int>) { ++done; });
    }
    ASSERT_EQ(all_future.wait_for(5s), std::future_status::ready);
    // `done` equals kJobs right after shutdown, so shutdown has waited for every completion
    // callback to run.
    rt.shutdown();
    EXPECT_EQ(done.load(), kJobs);
}

TEST(Runtime, ShutdownCancelsQueuedWorkWithItsLabel) {
    // One thread, so the second submit has to queue behind the first.
    BlockingPool pool(1);
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> ran{0}, cancelled{0};
    std::promise<void> first_started;
    pool.submit(
        [&, gate] {
            first_started.set_value();
            gate.wait();
            ++ran;
        },
        [&] { ++cancelled; });
    pool.submit([&] { ++ran; }, [&] { ++cancelled; });  // queued behind the first: one thread only
    first_started.get_future().wait();
    // Shutdown runs on its own thread because it blocks while the first job is held at the gate.
    std::thread stopper([&] { pool.shutdown(); });
    // The queued one is cancelled once the shutdown has begun: only then may the first end.
    EXPECT_TRUE(test::eventually([&] { return cancelled.load() != 0; }));
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(cancelled.load(), 1);

    Runtime rt(1);
    rt.shutdown();
    // After shutdown, block_on still answers, with the label and "task was cancelled".
    auto late = rt.block_on<int>("saving the picture", [] { return Result<int>(1); });
    EXPECT_EQ(late.error(), "saving the picture did not finish: task was cancelled");
}

// A job still running at a bounded shutdown's deadline is let go of and
// named, the one queued behind it is cancelled, and the pool may go before
// the held job ends.
TEST(Runtime, ABoundedShutdownLetsGoOfAJobStillRunning) {
    // The held job captures these shared_ptrs by value because it outlives the pool destroyed at
    // the end of the inner scope.
    auto release = std::make_shared<std::promise<void>>();
    auto gate = release->get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    int cancelled = 0;
    {
        BlockingPool pool(1);
        pool.submit(
            [gate, started, finished] {
                started->set_value();
                gate.wait();
                finished->set_value();
            },
            [] {}, "asking the sound server");
        pool.submit([] {}, [&] { ++cancelled; }, "queued");
        started->get_future().wait();
        // A deadline of now means shutdown may not wait; it returns descriptions of jobs still
        // running, each as "blocking (<label>)".
        auto shutting = std::async(std::launch::async,
                                   [&] { return pool.shutdown(std::chrono::steady_clock::now()); });
        const bool ended = shutting.wait_for(60s) == std::future_status::ready;
        // If shutdown is stuck, open the gate first so the failed assertion does not leave the job
        // blocked forever.
        if (!ended) release->set_value();
        ASSERT_TRUE(ended) << "the shutdown waited for the held job";
        EXPECT_EQ(shutting.get(), std::vector<std::string>{"blocking (asking the sound server)"});
        EXPECT_EQ(cancelled, 1);
    }
    // The pool is already gone here; `finished` shows the job it let go of still runs to its end.
    release->set_value();
    EXPECT_EQ(finished->get_future().wait_for(30s), std::future_status::ready);
}

TEST(Runtime, TimersRunOnWorkers) {
    Runtime rt(2);
    std::promise<bool> fired;
    asio::steady_timer timer(rt.io(), 5ms);
    // `fired` is set to true only when the wait ended with no error code.
    timer.async_wait([&](std::error_code ec) { fired.set_value(!ec); });
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace corvane
