#pragma once
// The SSTV listener: joins a shared listening input as consumer "sstv" and
// runs the receive loop on an "sstv-listen" thread until its channel ends.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <memory>
#include <string>

#include <corvane/result.hpp>
#include "core/worker.hpp"
#include "sound/listen_inputs.hpp"
#include "sstv/events.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

// A running "sstv-listen" thread over one consumer "sstv" of a listening
// input. The thread ends when its channel closes: stop(), and dropping the
// listener, leave the input (closing the channel, unless a listener that
// took its place or its input's failure did already) and join the thread.
class SstvListener {
  public:
    SstvListener(std::shared_ptr<ListenInputs> inputs, uint64_t consumer, std::string source,
                 DeviceOption input, std::shared_ptr<SstvListenState> state, uint32_t rate);
    SstvListener(const SstvListener&) = delete;
    SstvListener& operator=(const SstvListener&) = delete;
    ~SstvListener() { stop(); }

    // Runs `receive` on the "sstv-listen" thread; a failure gives the system's text.
    template <class Receive>
    Result<void> start(Receive receive) {
        return thread_.start("sstv-listen", std::move(receive));
    }
    // Never under a lock another command takes: it joins the thread.
    void stop();
    // Its input failed: its thread ends by itself, and it no longer listens.
    void input_failed() { failed_.store(true); }
    bool listening() const { return !failed_.load(); }
    uint64_t consumer() const { return consumer_; }
    const std::string& source() const { return source_; }
    const DeviceOption& input() const { return input_; }
    const std::shared_ptr<SstvListenState>& state() const { return state_; }
    uint32_t rate() const { return rate_; }

  private:
    std::shared_ptr<ListenInputs> inputs_;
    uint64_t consumer_;
    std::string source_;  // "audio-channel" or "microphone"
    DeviceOption input_;  // as requested
    std::shared_ptr<SstvListenState> state_;
    uint32_t rate_ = 0;
    std::atomic<bool> failed_{false};
    Worker thread_;  // last: joined before the rest goes
};

struct SstvStartOptions {
    std::string modes_json;
    std::string locked_mode;
    bool record = false;
    std::string input_id;
    std::string input_name;
    bool via_channel = false;
};

Result<SstvStartOptions> read_sstv_start_options(const nlohmann::json& value);

// sstv_start's blocking part.
Result<void> start_sstv_listening(const std::shared_ptr<SstvManager>& manager,
                                  const SstvStartOptions& options, const EventFn& sink);

void set_sstv_locked_mode(SstvManager& manager, const std::string& name);

nlohmann::ordered_json sstv_stats(SstvManager& manager);

}  // namespace corvane
