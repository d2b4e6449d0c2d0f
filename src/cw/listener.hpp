#pragma once
// The CW listener: joins a shared listening input as consumer "cw" and runs a
// CW decoder on a "cw-read" thread, reporting what it hears in overs.

#include <corvane/cw/decoder.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <corvane/result.hpp>
#include "core/event_sink.hpp"
#include "core/worker.hpp"
#include "cw/cw_manager.hpp"

namespace corvane {

// A running "cw-read" thread over one consumer "cw" of a listening input.
// The thread ends when its channel closes: stop(), and dropping the
// listener, leave the input (closing the channel, unless a listener that
// took its place or its input's failure did already) and join the thread.
class CwListener {
  public:
    CwListener(std::shared_ptr<ListenInputs> inputs, uint64_t consumer, std::string source,
               std::shared_ptr<CwStatus> status);
    CwListener(const CwListener&) = delete;
    CwListener& operator=(const CwListener&) = delete;
    ~CwListener() { stop(); }

    // Runs `read` on the "cw-read" thread; a failure gives the system's text.
    template <class Read>
    Result<void> start(Read read) {
        return thread_.start("cw-read", std::move(read));
    }
    // Never under a lock another command takes: it joins the thread.
    void stop();
    // Its input failed: its thread ends by itself, and it no longer listens.
    void input_failed() { failed_.store(true); }
    bool listening() const { return !failed_.load(); }
    uint64_t consumer() const { return consumer_; }
    const std::string& source() const { return source_; }
    const std::shared_ptr<CwStatus>& status() const { return status_; }

  private:
    std::shared_ptr<ListenInputs> inputs_;
    uint64_t consumer_;
    std::string source_;  // "audio-channel" or "microphone"
    std::shared_ptr<CwStatus> status_;
    std::atomic<bool> failed_{false};
    Worker thread_;  // last: joined before the rest goes
};

struct CwStartOptions {
    double min_hz = 300;
    double max_hz = 2500;
    std::string input_id;
    std::string input_name;
    bool via_channel = false;
};

Result<CwStartOptions> read_cw_start_options(const nlohmann::json& value);

// Emits to every window; a "cw-note" is also printed as "cw: {}" on standard error.
EventFn cw_event_sink(EventSink& sink);

// The pitch search range as used: min in 300..2400, max in min + 100..2500.
std::pair<double, double> clamp_cw_range(double min_hz, double max_hz);

// The body of the "cw-read" thread, one block at a time.
class CwSession {
  public:
    struct Clock {
        std::function<uint64_t()> millis;  // wall clock, for an over's start
        std::function<std::chrono::steady_clock::time_point()> mono;
    };

    CwSession(uint32_t rate, double min_hz, double max_hz, std::shared_ptr<CwStatus> status,
              EventFn sink, Clock clock = {});

    void process_block(std::span<const float> block);
    // The channel ended: the over ends and the status is cleared.
    void end();

  private:
    void end_over();
    void heard(bool final);
    void update_status(float level);

    uint32_t rate_;
    double min_hz_;
    double max_hz_;
    std::shared_ptr<CwStatus> status_;
    EventFn sink_;
    Clock clock_;
    std::unique_ptr<cw::CwDecoder> decoder_;
    std::string last_text_;
    int64_t started_at_ = 0;
    uint64_t unchanged_ = 0;
    uint64_t quiet_limit_;
    uint32_t over_ = 0;
    bool active_ = false;
};

// The dots and dashes of timed elements against a dot length, the last 40 characters.
std::string cw_pattern(const std::deque<cw::TimedElement>& elements, double dot_ms);

// cw_start's blocking part.
Result<void> start_cw_listening(const std::shared_ptr<CwManager>& manager,
                                const CwStartOptions& options, const EventFn& sink);

nlohmann::ordered_json cw_stats(CwManager& manager);

}  // namespace corvane
