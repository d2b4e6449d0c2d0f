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
#include <string>
#include <vector>

#include "core/thread_group.hpp"
#include "send/send_job.hpp"
#include "sound/listen_inputs.hpp"
#include "sstv/playback.hpp"

namespace corvane {

class SpeakerCopy;

// The picture being received.
struct ReceptionStatus {
    std::string mode;
    uint64_t lines_done = 0;
    uint64_t height = 0;
};

// Shared by the listener, its "sstv-listen" thread and the commands; each
// field behind its own lock.
struct SstvListenState {
    SstvListenState();
    ~SstvListenState();  // stops a receive-side speaker copy
    SstvListenState(const SstvListenState&) = delete;
    SstvListenState& operator=(const SstvListenState&) = delete;

    std::mutex locked_mu;
    std::string locked_mode;
    std::mutex reception_mu;
    std::optional<ReceptionStatus> reception;
    std::mutex level_mu;
    float level = 0;
    std::mutex speaker_mu;
    std::unique_ptr<SpeakerCopy> speaker_copy;
};

struct SstvListener {
    std::string source;  // "audio-channel" or "microphone"
    DeviceOption input;  // as requested
    std::shared_ptr<SstvListenState> state;
    ThreadGroup::Id thread = 0;  // "sstv-listen", in the manager's listener threads
    uint32_t rate = 0;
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

// The playback slot and the "sstv-playback" threads of its playbacks, which
// it joins at the latest when it goes.
struct PlaybackSlot {
    PlaybackSlot() = default;
    PlaybackSlot(const PlaybackSlot&) = delete;
    PlaybackSlot& operator=(const PlaybackSlot&) = delete;
    ~PlaybackSlot();  // stops what plays and joins the threads

    ThreadGroup threads;  // first: the playback it stops goes before it
    std::mutex mu;
    std::shared_ptr<Playback> playback;
};

struct SstvManager {
    SstvManager(std::filesystem::path app_folder, std::shared_ptr<ListenInputs> listen_inputs)
        : app(std::move(app_folder)), inputs(std::move(listen_inputs)) {}
    SstvManager(const SstvManager&) = delete;
    SstvManager& operator=(const SstvManager&) = delete;
    ~SstvManager();  // stops the listener and the send

    // The "sstv-listen" threads (one at a time runs; those let go end by
    // themselves once their channel is closed) and the "sstv-send" desk.
    // Declared first: they go after the slots that refer to them.
    ThreadGroup listen_threads;
    SendDesk send;

    std::filesystem::path app;  // the app data folder
    std::shared_ptr<ListenInputs> inputs;
    std::shared_ptr<PlaybackSlot> playback = std::make_shared<PlaybackSlot>();

    std::mutex listener_mu;
    std::optional<SstvListener> listener;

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

// The SSTV step at quit: as at a page load, then every thread of the manager is joined.
void shut_down_sstv(SstvManager& manager);

}  // namespace corvane
