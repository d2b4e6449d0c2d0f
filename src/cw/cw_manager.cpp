#include "cw/cw_manager.hpp"

#include "send/sending.hpp"

namespace corvane {

CwManager::~CwManager() {
    stop_cw_listening(*this);
}

void stop_cw_listening(CwManager& manager) {
    std::optional<CwListener> listener;
    {
        std::lock_guard lock(manager.listener_mu);
        listener.swap(manager.listener);
    }
    // The consumer goes even when the slot is empty: a start that failed
    // after joining must not leave it behind.
    remove_listen_consumer(*manager.inputs, "cw");
    if (listener) manager.listen_threads.join(listener->thread);
}

void stop_cw_for_page_load(CwManager& manager) {
    end_desk_send(manager.send);
    stop_cw_listening(manager);
}

void shut_down_cw(CwManager& manager) {
    stop_cw_for_page_load(manager);
    manager.send.threads.join_all();
    manager.listen_threads.join_all();
}

}  // namespace corvane
