#include "sstv/sstv_manager.hpp"

#include "send/sending.hpp"
#include "sstv/playing.hpp"
#include "sstv/speaker_copy.hpp"

namespace corvane {

SstvListenState::SstvListenState() = default;
SstvListenState::~SstvListenState() = default;

PlaybackSlot::~PlaybackSlot() {
    stop_current_playback(*this);
    threads.join_all();
}

SstvManager::~SstvManager() {
    stop_sstv_listening(*this);
}

void stop_sstv_listening(SstvManager& manager) {
    std::optional<SstvListener> listener;
    {
        std::lock_guard lock(manager.listener_mu);
        listener.swap(manager.listener);
    }
    if (!listener) return;
    // Closing its channel ends the receive loop.
    remove_listen_consumer(*manager.inputs, "sstv");
    manager.listen_threads.join(listener->thread);
}

void stop_sstv_for_page_load(SstvManager& manager) {
    ++manager.export_generation;
    end_desk_send(manager.send);
    stop_current_playback(*manager.playback);
    stop_sstv_listening(manager);
}

void shut_down_sstv(SstvManager& manager) {
    stop_sstv_for_page_load(manager);
    manager.playback->threads.join_all();
    manager.send.threads.join_all();
    manager.listen_threads.join_all();
}

}  // namespace corvane
