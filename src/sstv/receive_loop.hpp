#pragma once
// The body of the "sstv-listen" thread: every captured block is measured,
// copied to the speaker, recorded, demodulated and decoded into pictures, and
// heard by the identification listener, a CW decoder that ties the sender's
// Morse identification to the picture before or after it.

#include <corvane/cw/decoder.hpp>
#include <corvane/sstv/decoder.hpp>
#include <corvane/sstv/filters.hpp>
#include <corvane/sstv/mode.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "sound/stream_callbacks.hpp"
#include "sstv/events.hpp"
#include "sstv/recorder.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

// The clocks the loop reads; tests drive them by hand.
struct ReceiveClock {
    std::function<std::chrono::steady_clock::time_point()> mono = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<uint64_t()> millis;  // defaults to now_millis
};

// The rate of recordings and of the decoder's input: r / max(1, round(r / 12000)).
double reduced_rate(uint32_t rate);
// The identification listener's 1.2 s delay and 16 s look-back, in samples.
size_t id_delay_length(uint32_t rate);
size_t id_lookback_length(uint32_t rate);

// A ring of the last `length` samples.
struct SampleRing {
    explicit SampleRing(size_t length) : data(length, 0.0f) {}
    std::vector<float> data;
    size_t write = 0;
    size_t fill = 0;
    void clear() { write = fill = 0; }
};

class SstvReceiveLoop {
  public:
    SstvReceiveLoop(std::vector<sstv::SstvMode> modes, std::filesystem::path folder,
                    std::shared_ptr<SstvListenState> state, EventFn sink, uint32_t rate,
                    bool record, ReceiveClock clock = {});
    SstvReceiveLoop(const SstvReceiveLoop&) = delete;
    SstvReceiveLoop& operator=(const SstvReceiveLoop&) = delete;
    ~SstvReceiveLoop();

    void process_block(std::span<const float> block);
    // The end of listening: an unfinished picture is finished as interrupted,
    // the recording and the identification are closed, the live folder cleared.
    void finish();

  private:
    void announce(const sstv::Picture& picture);
    void progress(const sstv::Picture& picture);
    void finish_picture(sstv::Picture& picture);
    void on_recording_done(const RecordingDone& done);
    void apply_locked(const std::string& name);
    void hear_identification(std::span<const float> block);
    void fresh_id_listener();
    void report(const cw::IdReport& report);
    void emit_notes();

    std::vector<sstv::SstvMode> modes_;
    std::filesystem::path folder_;
    std::shared_ptr<SstvListenState> state_;
    EventFn sink_;
    uint32_t rate_;
    ReceiveClock clock_;

    std::unique_ptr<cw::IdentificationListener> id_;
    // The rest of an over that the after window cut: heard to its end and
    // reported nowhere, so that it is not the next picture's identification.
    std::unique_ptr<cw::IdentificationListener> tail_;
    int64_t tail_budget_ = 0;
    int64_t budget_ = INT64_MAX;
    int64_t unchanged_ = 0;
    bool paused_ = false;
    SampleRing delay_;
    SampleRing lookback_;
    std::vector<float> delayed_;

    std::optional<Recorder> recorder_;
    sstv::FmDemodulator fm_;
    std::unique_ptr<sstv::Decoder> decoder_;
    std::vector<sstv::FmOutput> fm_out_;
    std::optional<std::chrono::steady_clock::time_point> last_preview_;
    uint64_t started_at_ = 0;
    uint64_t live_count_ = 0;
    std::string locked_name_;
    bool finished_ = false;
};

// The thread body: until the channel ends.
void run_receive_loop(Receiver<AudioBlock> blocks, std::vector<sstv::SstvMode> modes,
                      std::filesystem::path folder, std::shared_ptr<SstvListenState> state,
                      EventFn sink, uint32_t rate, bool record);

}  // namespace corvane
