#pragma once
// One curl multi handle driven by one thread ("api-http"). Transfers are
// handed in from any thread; each one's `finished` runs once, on that thread,
// after its easy handle has left the multi handle. The multi handle keeps the
// connection pool that every transfer shares.

#include <curl/curl.h>

#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <corvane/result.hpp>

namespace corvane::api {

class CurlLoop {
  public:
    // `stopped` is true when the loop ended before the transfer did.
    using Finished = std::function<void(CURLcode code, bool stopped)>;

    static Result<std::unique_ptr<CurlLoop>> start();
    ~CurlLoop();  // ends unfinished transfers as stopped and joins the thread
    CurlLoop(const CurlLoop&) = delete;
    CurlLoop& operator=(const CurlLoop&) = delete;

    // `easy` stays owned by the caller and must live until `finished` ran.
    void add(CURL* easy, Finished finished);

  private:
    explicit CurlLoop(CURLM* multi);
    void run();
    static void call(Finished& f, CURLcode code, bool stopped);

    CURLM* multi_;
    std::mutex mu_;
    std::vector<std::pair<CURL*, Finished>> pending_;
    bool stopping_ = false;
    std::unordered_map<CURL*, Finished> running_;  // the loop thread's own
    std::thread thread_;
};

}  // namespace corvane::api
