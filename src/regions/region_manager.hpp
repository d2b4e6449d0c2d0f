#pragma once
// RegionManager: the `basemaps` folder and the region downloads running in it.

#include <nlohmann/json.hpp>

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
#include "core/stop_signal.hpp"
#include "core/thread_group.hpp"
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

class RegionManager {
  public:
    // `ca_file`: the certificate authorities of downloads (empty: the system's).
    explicit RegionManager(std::filesystem::path folder, DownloadLimits limits = {},
                           std::string ca_file = {});
    // Cancels the downloads still running and waits for their threads.
    ~RegionManager();
    // The same at quit: later downloads are refused ("canceled").
    void shut_down();
    RegionManager(const RegionManager&) = delete;
    RegionManager& operator=(const RegionManager&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    // Blocks for the copy: callers run it off the main thread. Ended at quit.
    Result<RegionEntry> import(const std::string& source_path);

    // Raises the signal filed under the id, if any.
    void cancel(const std::string& id);

    // Runs the download on a thread of its own, which keeps a share of the
    // events; `done` gets the answer there.
    void start_download(DownloadRequest request, EventSink& events, DownloadDone done);

    // The same, on the calling thread.
    Result<nlohmann::ordered_json> download(const DownloadRequest& request, EventSink& events);

    bool is_filed(const std::string& id) const;

  private:
    Result<nlohmann::ordered_json> download_filed(const DownloadRequest& request,
                                                  const StopSignal& cancel, EventSink& events);
    std::shared_ptr<StopSignal> file_signal(const std::string& id);
    void unfile_signal(const std::string& id, const std::shared_ptr<StopSignal>& signal);
    // One writer per file name: a download or an import holds it while it writes.
    bool claim_name(const std::string& file_name);
    void release_name(const std::string& file_name);

    std::filesystem::path folder_;
    DownloadLimits limits_;
    std::string ca_file_;

    mutable std::mutex downloads_mu_;
    std::map<std::string, std::shared_ptr<StopSignal>> downloads_;
    std::set<std::shared_ptr<StopSignal>> running_;  // every running download's signal

    std::mutex names_mu_;
    std::set<std::string> busy_names_;

    std::mutex workers_mu_;  // held while a worker starts, so none starts after close
    bool closing_ = false;
    ThreadGroup workers_;                      // the "region-download" threads
    std::atomic<bool> importing_stop_{false};  // raised at quit: a running import ends
};

}  // namespace corvane::regions
