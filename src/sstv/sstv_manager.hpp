#pragma once
// The SSTV side's managed object: the app data folder under which the SSTV
// folders lie, the shared listening inputs (also held by the CW side), the
// playback slot, the listener slot, the send desk and the speaker-copy
// settings. A running speaker copy lives with the listener or the send job.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "send/send_job.hpp"
#include "sound/input_listener.hpp"
#include "sstv/playback.hpp"

namespace corvane {

class SpeakerCopy;

// The picture being received.
struct ReceptionStatus {
    std::string mode;
    uint64_t lines_done = 0;
    uint64_t height = 0;
};

// What sstv_stats reads of a listener, in one piece.
struct SstvReading {
    std::optional<ReceptionStatus> reception;
    float level = 0;
};

// Shared by the listener, its "sstv-listen" thread and the commands, behind
// one lock.
class SstvListenState {
  public:
    SstvListenState();
    ~SstvListenState();  // stops a receive-side speaker copy
    SstvListenState(const SstvListenState&) = delete;
    SstvListenState& operator=(const SstvListenState&) = delete;

    SstvReading snapshot() const;
    void set_level(float level);
    void set_reception(std::optional<ReceptionStatus> reception);
    std::string locked_mode() const;
    void set_locked_mode(std::string name);
    // Offers the block to the speaker copy, when one runs; never waits.
    void offer_to_speaker(std::span<const float> block);
    // Puts `copy` in place of the running copy, which it gives back.
    std::unique_ptr<SpeakerCopy> exchange_speaker_copy(std::unique_ptr<SpeakerCopy> copy);

  private:
    mutable std::mutex mu_;
    std::string locked_mode_;
    SstvReading reading_;
    std::unique_ptr<SpeakerCopy> speaker_copy_;
};

// What sstv_set_speaker last stored.
struct SpeakerSettings {
    std::string output_id;
    std::string output_name;
    std::vector<DeviceOption> avoid;
    float volume = 0;
    bool listen = false;
    bool send = false;
};

// The playback slot: the playback, which owns its "sstv-playback" thread.
struct PlaybackSlot {
    PlaybackSlot();
    PlaybackSlot(const PlaybackSlot&) = delete;
    PlaybackSlot& operator=(const PlaybackSlot&) = delete;
    ~PlaybackSlot();  // stops what plays

    std::mutex mu;
    std::unique_ptr<Playback> playback;
};

struct SstvManager {
    SstvManager(std::filesystem::path app_folder, std::shared_ptr<ListenInputs> listen_inputs);
    SstvManager(const SstvManager&) = delete;
    SstvManager& operator=(const SstvManager&) = delete;
    ~SstvManager();  // stops the listener and the send

    SendDesk send;

    std::filesystem::path app;  // the app data folder
    std::shared_ptr<ListenInputs> inputs;
    std::shared_ptr<PlaybackSlot> playback = std::make_shared<PlaybackSlot>();

    // Consumer "sstv" on an "sstv-listen" thread.
    ListenerSlot<SstvListenState> listener{{"sstv", "SSTV", "sstv-listen"}};

    std::mutex speaker_mu;
    SpeakerSettings speaker;

    // Advanced by sstv_stop_sending and the page-load cleanup: a sound
    // export that began before stops at its next block.
    std::atomic<uint64_t> export_generation{0};
};

// Ends the running listener, if any, and returns when its thread has ended.
void stop_sstv_listening(SstvManager& manager);

// The SSTV step of the page-load cleanup.
void stop_sstv_for_page_load(SstvManager& manager);

// The SSTV step at quit: as at a page load.
void shut_down_sstv(SstvManager& manager);

}  // namespace corvane
