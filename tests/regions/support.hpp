#pragma once
// Shared pieces of the region tests: region files made in a temporary
// folder, and the command table around a RegionManager.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "regions/install.hpp"
#include "regions/region_manager.hpp"
#include "router_harness.hpp"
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

using test::Answer;

// The region commands routed as the page calls them.
class RegionHost : public test::RouterHarness {
  public:
    explicit RegionHost(const fs::path& folder, DownloadLimits limits = {},
                        std::string ca_file = {}) {
        manager = std::make_shared<RegionManager>(folder, limits, std::move(ca_file));
        state.manage(manager);
        register_regions_commands(router);
    }
    ~RegionHost() { shutdown(); }

    std::shared_ptr<RegionManager> manager;
};

}  // namespace corvane::regions::testing
