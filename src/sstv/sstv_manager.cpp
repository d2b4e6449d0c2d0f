/*
 * Implements the listen state's accessors, the slot and manager destructors and the stop steps.
 * Each SstvListenState accessor takes the same mutex, so the "sstv-listen" thread and the commands
 * never see half-written readings, and the speaker copy is fed and swapped under that lock too.
 * The page-load and quit steps share one sequence: advance the export generation, end the send,
 * stop playback, then stop listening.
 */
#include "sstv/sstv_manager.hpp"

#include "send/sending.hpp"
#include "sstv/listener.hpp"
#include "sstv/playing.hpp"
#include "sstv/speaker_copy.hpp"

namespace corvane {

SstvListenState::SstvListenState() = default;
SstvListenState::~SstvListenState() = default;

SstvReading SstvListenState::snapshot() const {
    std::lock_guard lock(mu_);
    return reading_;
}

void SstvListenState::set_level(float level) {
    std::lock_guard lock(mu_);
    reading_.level = level;
}

void SstvListenState::set_reception(std::optional<ReceptionStatus> reception) {
    std::lock_guard lock(mu_);
    reading_.reception = std::move(reception);
}

std::string SstvListenState::locked_mode() const {
    std::lock_guard lock(mu_);
    return locked_mode_;
}

void SstvListenState::set_locked_mode(std::string name) {
    std::lock_guard lock(mu_);
    locked_mode_ = std::move(name);
}

// Holding the lock while sending keeps an exchange from destroying the copy mid-send;
// send_to_speaker does not wait, so the lock is held only briefly.
void SstvListenState::offer_to_speaker(std::span<const float> block) {
    std::lock_guard lock(mu_);
    if (speaker_copy_) send_to_speaker(*speaker_copy_, block);
}

std::unique_ptr<SpeakerCopy> SstvListenState::exchange_speaker_copy(
    std::unique_ptr<SpeakerCopy> copy) {
    std::lock_guard lock(mu_);
    // The old copy is handed back rather than destroyed here, so its threads are joined by the
    // caller after this lock is released.
    return std::exchange(speaker_copy_, std::move(copy));
}

PlaybackSlot::PlaybackSlot() = default;

PlaybackSlot::~PlaybackSlot() {
    stop_current_playback(*this);
}

SstvManager::SstvManager(std::filesystem::path app_folder,
                         std::shared_ptr<ListenInputs> listen_inputs)
    : app(std::move(app_folder)), inputs(std::move(listen_inputs)) {}

SstvManager::~SstvManager() {
    stop_sstv_listening(*this);
}

void stop_sstv_listening(SstvManager& manager) {
    // Dropped here, once the slot's lock is free: the drop joins its thread.
    manager.listener.stop(*manager.inputs).reset();
}

void stop_sstv_for_page_load(SstvManager& manager) {
    // Advanced first, so an export running on another thread sees the change and stops at its next
    // block while the rest shuts down.
    ++manager.export_generation;
    end_desk_send(manager.send);
    stop_current_playback(*manager.playback);
    stop_sstv_listening(manager);
}

void shut_down_sstv(SstvManager& manager) {
    stop_sstv_for_page_load(manager);
}

}  // namespace corvane
