#include "sstv/sstv_manager.hpp"

#include "sstv/playing.hpp"
#include "sstv/send_commands.hpp"

#include "sstv/speaker_copy.hpp"

namespace corvane {

SstvListenState::SstvListenState() = default;
SstvListenState::~SstvListenState() = default;

SstvManager::~SstvManager() {
    stop_sstv_listening(*this);
}

void stop_sstv_listening(SstvManager& manager) {
    std::optional<SstvListener> listener;
    {
        std::lock_guard lock(manager.listener_mu);
        listener.swap(manager.listener);
    }
    manager.retired.join_all();
    if (!listener) return;
    // Closing its channel ends the receive loop.
    remove_listen_consumer(*manager.inputs, "sstv");
    if (listener->thread.joinable()) listener->thread.join();
}

void stop_sstv_for_page_load(SstvManager& manager) {
    end_sstv_send(manager);
    stop_current_playback(*manager.playback);
    stop_sstv_listening(manager);
}

}  // namespace corvane
