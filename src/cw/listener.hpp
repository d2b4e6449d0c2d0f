#pragma once
// The CW listener: joins a shared listening input as consumer "cw" and runs a
// CW decoder on a "cw-read" thread, reporting what it hears in overs.

#include <corvane/cw/decoder.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <corvane/result.hpp>
#include "core/event_sink.hpp"
#include "cw/cw_manager.hpp"

namespace corvane {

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
