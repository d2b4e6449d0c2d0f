#pragma once
// RegionManager: the `basemaps` folder and the region downloads running in it.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <corvane/result.hpp>
#include "core/event_sink.hpp"
#include "http/curl_loop.hpp"
#include "regions/region_files.hpp"

namespace corvane::regions {

struct DownloadLimits {
    std::chrono::milliseconds connect{30000};
    // Nothing at all arriving for this long ends a download.
    std::chrono::milliseconds quiet{60000};
    long max_redirects = 10;
};

struct DownloadRequest {
    std::string id;  // chosen by the page
    std::string url;
    std::string file_name;
    uint64_t expected_bytes = 0;  // 0: no size check
};

using DownloadDone = std::function<void(Result<nlohmann::ordered_json>)>;

// "another download or import of {} is running"
std::string busy_text(const std::string& file_name);

class RegionManager {
  public:
    // `ca_file`: the certificate authorities of downloads (empty: the system's).
    explicit RegionManager(std::filesystem::path folder, DownloadLimits limits = {},
                           std::string ca_file = {});
    // Cancels the downloads still running and joins the loop that runs them.
    ~RegionManager();
    // The same at quit: later downloads are refused ("canceled").
    void shut_down();
    RegionManager(const RegionManager&) = delete;
    RegionManager& operator=(const RegionManager&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    // Blocks for the copy: callers run it off the main thread. Ended at quit.
    Result<RegionEntry> import(const std::string& source_path);

    // Cancels the download filed under the id, if any.
    void cancel(const std::string& id);

    // Runs the download as one transfer on the manager's HTTP loop, which
    // keeps a share of the events; `done` gets the answer there (or here,
    // when it ends before it starts).
    void start_download(DownloadRequest request, EventSink& events, DownloadDone done);

    bool is_filed(const std::string& id) const;

  private:
    struct Filed;
    struct Job;
    Result<void> prepare(const DownloadRequest& request, Job& job);
    void unfile(const std::string& id, const std::shared_ptr<Filed>& filed);
    // One writer per file name: a download or an import holds it while it writes.
    bool claim_name(const std::string& file_name);
    void release_name(const std::string& file_name);

    const std::filesystem::path folder_;
    const DownloadLimits limits_;
    const std::string ca_file_;

    mutable std::mutex mu_;                                    // guards the four below
    std::map<std::string, std::shared_ptr<Filed>> downloads_;  // by the page's id
    std::set<std::string> busy_names_;
    bool closing_ = false;
    std::unique_ptr<http::CurlLoop> loop_;  // "region-download", made by the first download

    std::atomic<bool> importing_stop_{false};  // raised at quit: a running import ends
};

}  // namespace corvane::regions
