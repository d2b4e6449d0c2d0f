#pragma once
// Shared pieces of the region tests: region files made in a temporary
// folder, and the command table around a RegionManager.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "regions/install.hpp"
#include "regions/region_manager.hpp"
#include "router.hpp"
#include "temp_dir.hpp"

namespace corvane::regions::testing {

namespace fs = std::filesystem;

// The bytes the test server sends for a region of `size` bytes.
inline std::string region_bytes(size_t size, char version = 3) {
    std::string out = std::string("PMTiles") + version;
    for (size_t i = out.size(); i < size; ++i)
        out.push_back(static_cast<char>(((i - 8) * 7 + 3) & 0xFF));
    out.resize(size);
    return out;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::TempDir;

struct Answer {
    bool ok;
    nlohmann::json value;   // the answer, or the message text
    std::string text = {};  // the answer as sent, in its key order
};

// The region commands routed as the page calls them.
class RegionHost {
  public:
    explicit RegionHost(const fs::path& folder, DownloadLimits limits = {})
        : runtime_(2), router_(App{events, runtime_, state_}) {
        manager = std::make_shared<RegionManager>(folder, limits);
        state_.manage(manager);
        register_regions_commands(router_);
    }
    ~RegionHost() {
        runtime_.shutdown();
        manager.reset();
    }

    // Dispatches; the future gets the answer.
    std::future<Answer> start(std::string name, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto reply = Reply::make(
            name,
            [promise](const ordered_json& v) {
                promise->set_value({true, json(v), v.dump()});
            },
            [promise](const std::string& m) {
                promise->set_value({false, json(m)});
            });
        auto future = promise->get_future();
        router_.dispatch(Call{std::move(name), std::move(args), std::move(reply)});
        return future;
    }

    Answer call(std::string name, nlohmann::json args) {
        auto f = start(std::move(name), std::move(args));
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return {false, "no answer"};
        return f.get();
    }

    RecordingEventSink events;
    std::shared_ptr<RegionManager> manager;

  private:
    Runtime runtime_;
    ManagedState state_;
    Router router_;
};

// Polls a condition until it holds or the time runs out.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace corvane::regions::testing
