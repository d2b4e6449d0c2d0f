#include "window/quit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>

#include "core/worker.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

bool names(const std::vector<std::string>& left, const std::string& name) {
    return std::find(left.begin(), left.end(), name) != left.end();
}

// Quit with a pool thread held in a call that does not come back (a sound
// server that accepts and never answers) and a link's thread an area handed
// to the finisher: it ends by its bound, names both, and each ends later on
// its own.
TEST(Quit, EndsByItsBoundAndNamesTheThreadsItLeft) {
    auto release = std::make_shared<std::promise<void>>();
    auto gate = release->get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    auto answered = std::make_shared<std::promise<int>>();
    Runtime runtime(2);
    ManagedState state;
    Host host;
    host.add_shutdown_step([gate](ManagedState&) {
        Worker link;
        ASSERT_TRUE(link.start("held-link", [gate] { gate.wait(); }));
        EXPECT_FALSE(link.join_until(std::chrono::steady_clock::now()));
    });
    runtime.run_blocking<int>(
        "listing sound devices",
        [gate, started] {
            started->set_value();
            gate.wait();
            return Result<int>(7);
        },
        [answered](Result<int> r) { answered->set_value(r ? *r : -1); });
    started->get_future().wait();

    auto quitting =
        std::async(std::launch::async, [&] { return quit_after_loop(host, state, runtime, 50ms); });
    const bool ended = quitting.wait_for(60s) == std::future_status::ready;
    release->set_value();  // before any failure, or the quit would never end
    ASSERT_TRUE(ended) << "quit waited for the held threads";
    const auto left = quitting.get();
    EXPECT_TRUE(names(left, "blocking (listing sound devices)")) << left.size();
    EXPECT_TRUE(names(left, "held-link")) << left.size();
    auto answer = answered->get_future();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 7);
}

}  // namespace
}  // namespace corvane
