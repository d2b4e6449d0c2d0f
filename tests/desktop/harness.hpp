#pragma once
// A router with the desktop rows over a platform whose window, opener and
// dialog are recorded instead of shown.

#include <mutex>
#include <string>
#include <vector>

#include "desktop/commands.hpp"
#include "router_harness.hpp"

namespace corvane::desktop_testing {

using test::Answer;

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

struct DesktopHost : test::RouterHarness {
    explicit DesktopHost(std::shared_ptr<DesktopPlatform> p) : platform(std::move(p)) {
        register_desktop_commands(router, platform);
        register_desktop_facility_commands(router, platform);
    }

    // Dispatches and waits; `pump` runs meanwhile on this thread (a main loop, say).
    Answer call(std::string name, json args, const std::function<void()>& pump = {}) {
        auto pending = start(std::move(name), std::move(args));
        return pump ? pending.get(pump) : pending.get();
    }

    std::shared_ptr<DesktopPlatform> platform;
};

}  // namespace corvane::desktop_testing
