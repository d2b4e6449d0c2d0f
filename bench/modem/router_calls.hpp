#pragma once
// What the modem benchmarks share: commands sent through a router, with
// their answers and when they came, and the KISS frames they write.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"
#include "router.hpp"

namespace corvane::bench {

class NoEvents : public EventSink {
  public:
    void emit(std::string_view, nlohmann::ordered_json) override {}
};

// One answer still to come, its text and when it came.
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string text;
    std::chrono::steady_clock::time_point at;

    void set(std::string t) {
        {
            std::lock_guard lock(mu);
            text = std::move(t);
            at = std::chrono::steady_clock::now();
            done = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return done; });
    }
};

inline std::shared_ptr<Pending> dispatch_call(Router& router, const std::string& name,
                                              nlohmann::json args) {
    auto p = std::make_shared<Pending>();
    auto reply = Reply::make(
        name, [p](const nlohmann::ordered_json& v) { p->set(v.dump()); },
        [p](const std::string& m) { p->set(m); });
    router.dispatch(Call{name, Payload(std::move(args)), std::move(reply)});
    return p;
}

// The KISS data frame of a UI frame with this information.
inline std::vector<uint8_t> kiss_frame(const std::string& info) {
    std::vector<uint8_t> f{0xC0, 0x00};
    for (const char* call : {"APRS  ", "N0CALL"})
        for (int i = 0; i < 6; ++i)
            f.push_back(static_cast<uint8_t>(call[i] << 1));
    f.insert(f.begin() + 8, 0x60);
    f.push_back(0x61);
    f.push_back(0x03);
    f.push_back(0xF0);
    f.insert(f.end(), info.begin(), info.end());
    f.push_back(0xC0);
    return f;
}

}  // namespace corvane::bench
