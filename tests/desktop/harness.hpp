#pragma once
// A router with the desktop rows over a platform whose window, opener and
// dialog are recorded instead of shown.

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/commands.hpp"
#include "router.hpp"

namespace corvane::desktop_testing {

struct Answer {
    bool ok = false;
    json value;  // the resolved value, or the rejection text as a string
};

// What the fake platform was asked, in order.
struct Record {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string what) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(what));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return calls;
    }
};

inline std::shared_ptr<DesktopPlatform> fake_platform(std::shared_ptr<Record> record) {
    auto p = system_desktop_platform();
    p->show_main_window = [record] { record->add("show"); };
    p->quit = [record](int code) { record->add("quit " + std::to_string(code)); };
    p->open_uri = [record](const std::string& uri) -> Result<void> {
        record->add("open " + uri);
        return ok();
    };
    return p;
}

struct DesktopHost {
    explicit DesktopHost(std::shared_ptr<DesktopPlatform> p)
        : platform(std::move(p)), runtime(2), router(App{events, runtime, state}) {
        register_desktop_commands(router, platform);
        register_desktop_facility_commands(router, platform);
    }
    ~DesktopHost() { runtime.shutdown(); }

    // Dispatches and waits; `pump` runs meanwhile on this thread (a main loop, say).
    Answer call(std::string name, json args, const std::function<void()>& pump = {}) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto reply = Reply::make(
            name,
            [promise](const json& v) {
                promise->set_value({true, v});
            },
            [promise](const std::string& m) {
                promise->set_value({false, json(m)});
            });
        auto future = promise->get_future();
        router.dispatch(Call{std::move(name), std::move(args), std::move(reply)});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (future.wait_for(std::chrono::milliseconds(pump ? 5 : 100)) !=
               std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) return {false, json("no answer")};
            if (pump) pump();
        }
        return future.get();
    }

    std::shared_ptr<DesktopPlatform> platform;
    RecordingEventSink events;
    Runtime runtime;
    ManagedState state;
    Router router;
};

}  // namespace corvane::desktop_testing
